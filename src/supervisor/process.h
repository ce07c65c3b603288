#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelod {

// Process lookups by full command line, answered afresh from the process
// table with `pgrep -f PATTERN`. None reports an error: every failure reads as
// no process. Any thread.

// Pids printed by pgrep, in its order, without non-numeric fields and without
// self. Pure.
std::vector<long> parsePgrepOutput(std::string_view out, long self);

// The state letter of a /proc/<pid>/stat text (two places after the last
// ")"), or 0 when there is none. Pure.
char statState(std::string_view stat);

std::vector<long> pidsByPattern(const std::string& pattern);
// The first of pidsByPattern, or 0.
long findPID(const std::string& pattern);
// SIGTERM to every match; does not wait.
void killByPattern(const std::string& pattern);
// SIGINT to every match, up to three 1 s waits while any remains, then
// SIGKILL to what is left.
void stopByPattern(const std::string& pattern);
// Whether the first plug-in process exists and is not a zombie.
bool isKelopluginAlive();

}  // namespace kelod
