#pragma once
#include <functional>
#include <thread>

#include "core/error.h"

namespace kelod {

// Starts fn on a new thread and hands the thread to the caller, who owns it
// (joins or detaches it). When the system has no thread to give (a low
// RLIMIT_NPROC, a full address space on a 32-bit router), fn does not run
// and the platform's error is returned instead of an exception; so is any
// other failure to start one (no memory for its state). Any thread.
Result<std::thread> startThread(std::function<void()> fn);

// How a component starts its threads; tests pass one that fails.
using threadStarter =
    std::function<Result<std::thread>(std::function<void()> fn)>;

}  // namespace kelod
