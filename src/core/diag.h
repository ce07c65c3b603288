#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kelod {

// Writes one diagnostic line to standard error in a single write, adding the
// line feed, so lines from different threads never interleave. The caller
// passes the whole text, "kelod: " prefix included. Any thread.
void diag(std::string_view line);

// The lines of one failure that may repeat for days (the vendor's service
// down, a plug-in that dies at every start, a tool missing). Diagnostics end
// up in the run log on the router's flash, and a line every few seconds for
// as long as the failure lasts wears the flash and buries every other line.
// So a run of failures writes its first line, then at most one line every
// `every` while it lasts, with how many were left out, and a line when it
// ends. One thread.
class repeatedFailure {
 public:
  using clock = std::chrono::steady_clock;
  using sink = std::function<void(std::string_view)>;
  explicit repeatedFailure(clock::duration every, sink out = diag)
      : every_(every), out_(std::move(out)) {}

  // Whether a line of this failure would be written at now: no run is under
  // way, or `every` has passed since its last line.
  bool due(clock::time_point now) const;
  // One more failure, told by line: written when due or when its kind
  // differs from the last one's (another cause is news), with the number
  // of lines left out since the last one written; else only counted.
  void failed(std::string line, clock::time_point now,
              std::string_view kind = {});
  // The failure is over. After a run of two failures or more, writes line
  // with how many there were and how long the run lasted; a single failure
  // needs no end of its own.
  void ended(std::string line, clock::time_point now);

 private:
  const clock::duration every_;
  const sink out_;
  long failures_ = 0;  // in the run under way; 0 when there is none
  long leftOut_ = 0;   // since the last line written
  std::string kind_;   // of the last failure
  clock::time_point started_, lastLine_;
};

// The time from a run's start to its end as "5m30s", "2h1m", "45s". Pure.
std::string durationText(std::chrono::seconds d);

}  // namespace kelod
