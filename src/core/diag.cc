/*
 * Writes diagnostic lines to standard error and thins out those of a failure that keeps repeating.
 * A run opens with the first failed() and closes with ended(); in between, the counters and the
 * time of the last written line decide whether a failure is written or only counted.
 */
#include "core/diag.h"

#include <unistd.h>

#include <string>

#include "core/fs.h"

namespace kelod {

void diag(std::string_view line) {
  std::string buf(line);
  buf += '\n';
  // Nowhere is left to report a failure to write a diagnostic.
  (void)writeAll(STDERR_FILENO, buf, "");
}

bool repeatedFailure::due(clock::time_point now) const {
  return failures_ == 0 || now - lastLine_ >= every_;
}

void repeatedFailure::failed(std::string line, clock::time_point now,
                             std::string_view kind) {
  // Compared before kind_ is overwritten on the next line; afterwards the two would always match
  // and a new cause would go unnoticed.
  bool news = failures_ > 0 && kind != kind_;
  kind_ = kind;
  if (!due(now) && !news) {
    ++failures_;
    ++leftOut_;
    return;
  }
  if (failures_ == 0) started_ = now;
  // lastLine_ still holds the previous written line's time here, so the span covers exactly the
  // failures left out.
  if (leftOut_ > 0) {
    line += " (" + std::to_string(leftOut_) + " more left out in the last " +
            durationText(std::chrono::duration_cast<std::chrono::seconds>(
                now - lastLine_)) +
            ")";
  }
  out_(line);
  ++failures_;
  leftOut_ = 0;
  lastLine_ = now;
}

void repeatedFailure::ended(std::string line, clock::time_point now) {
  if (failures_ >= 2) {
    out_(line + " after " + std::to_string(failures_) + " failures in " +
         durationText(std::chrono::duration_cast<std::chrono::seconds>(
             now - started_)));
  }
  failures_ = 0;
  leftOut_ = 0;
  kind_.clear();
}

std::string durationText(std::chrono::seconds d) {
  long s = static_cast<long>(d.count());
  if (s < 0) s = 0;
  // Above an hour the seconds are dropped: 90061 s gives h = 25 and m = 1501 % 60 = 1, hence
  // "25h1m".
  long h = s / 3600, m = s / 60 % 60;
  s %= 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

}  // namespace kelod
