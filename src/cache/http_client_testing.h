#pragma once
#include <chrono>

// A knob of the HTTPS client for tests only; the daemon never includes this.
namespace kelod {

// The stall limit the client uses unless a test changed it.
inline constexpr std::chrono::seconds kStallTime{60};

// Shortens the stall limit of requests started afterwards, so that a stalled
// transfer ends in seconds. Pass kStallTime to restore it. Any thread.
void setStallTimeForTesting(std::chrono::seconds t);

}  // namespace kelod
