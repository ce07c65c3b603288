#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kelod {

// Thin, stateless wrappers over the file system. Platform errors come back as
// "op path: strerror" texts. Any thread.

struct fileInfo {
  bool isDir = false;
  off_t size = 0;
};

// Status of path, following symbolic links; nullopt on any failure.
std::optional<fileInfo> statPath(const std::string& path);

Result<std::string> readFile(const std::string& path);

// Writes data whole to fd, again after a short write or an interruption. A
// failure is "write path: strerror".
Error writeAll(int fd, std::string_view data, const std::string& path);

// Creates or truncates path (mode on creation, subject to the umask) and
// writes data whole.
Error writeFile(const std::string& path, std::string_view data, mode_t mode);

// Writes data to "path.new" and renames it onto path, so a reader sees the
// old or the new content whole, never a part.
Error replaceFile(const std::string& path, std::string_view data, mode_t mode);
// The same through the temporary file tmpPath (beside path), for writers
// that may run at the same time and must not share one temporary file.
Error replaceFile(const std::string& path, std::string_view data, mode_t mode,
                  const std::string& tmpPath);

// Creates path and any missing parent with mode (subject to the umask).
Error mkdirAll(const std::string& path, mode_t mode);

// Removes path and everything below it; failures are ignored.
void removeAll(const std::string& path);

// Removes one file (or empty directory); failures are ignored.
void removeFile(const std::string& path);

// Entry names of a directory in ascending byte order, without "." and "..".
Result<std::vector<std::string>> listDir(const std::string& path);

}  // namespace kelod
