#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelod {

// The plug-in's log lies in /tmp, which is memory on a router, and the
// plug-in writes to it for as long as it runs: one 20-byte line a second is
// 50 MiB a month, the end of a 64 MiB router. kelod looks at it every
// kPluginLogTrimEvery, on a timer of its own that never waits for the
// supervision loop, and once it passes kPluginLogLimit trims it down to its
// newest lines within kPluginLogKeep. 512 KiB is under 1 % of such a
// router's memory and at most a few hundred KiB of the /tmp that everything
// else shares; the 256 KiB kept hold hours of a plug-in's usual output, far
// more than the 200 lines that the log view shows. The log may pass the
// limit by what the plug-in writes between two looks: every 2 s, that is
// 200 KiB for a plug-in writing 100 kB a second, and a look costs one open
// and one fstat.
constexpr uint64_t kPluginLogLimit = 512 * 1024;
constexpr uint64_t kPluginLogKeep = 256 * 1024;
constexpr std::chrono::seconds kPluginLogTrimEvery{2};

// Trims the file at path when it holds more than limit bytes: its newest
// whole lines, from the first line start within its last keep bytes, move to
// its front after the line `note` (which ends in a line feed), and the file
// is cut after them. A writer that holds the file open in append mode goes
// on writing at its new end. What it appends while the lines move is moved
// with them; only a write that lands in the instant between the last look at
// the size and the cut is lost. limit must exceed keep by more than the note.
// Returns the number of bytes of older output removed, 0 when the file was
// within limit or does not exist.
Result<uint64_t> trimLog(const std::string& path, uint64_t limit,
                         uint64_t keep, std::string_view note);

// Trims the plug-in's log with a note of when and how much; failures are
// ignored, as a full log is no reason to stop supervising. Main thread.
void trimPluginLog();

}  // namespace kelod
