/*
 * Wraps POSIX file calls so that failures come back as values naming the operation and the path.
 * Reads and writes loop until all the data has passed, and replacing a file builds on writing a
 * temporary one and renaming it. Descriptors and directory streams sit in owning objects, so early
 * returns release them too.
 */
#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/unique_fd.h"

namespace kelod {

std::optional<fileInfo> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileInfo{S_ISDIR(st.st_mode), st.st_size};
}

Result<std::string> readFile(const std::string& path) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::sys("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  // Reads until end of file instead of relying on a size from stat, which is 0 for many files
  // under /proc that do have content.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::sys("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::sys("write", path, errno);
    // Drops what was accepted and offers the rest: if 10 bytes are given and 4 taken, the next
    // call gets the last 6. Empty data makes no call at all.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  uniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Error::sys("open", path, errno);
  if (Error err = writeAll(fd.get(), data, path)) return err;
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (fd.close() != 0) return Error::sys("close", path, errno);
  return {};
}

Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFile(path, data, mode, path + ".new");
}

// tmp has to be on the same file system as path, or rename fails. After any failure tmp is
// unlinked and path keeps its old content.
Error replaceFile(const std::string& path, std::string_view data, mode_t mode,
                  const std::string& tmp) {
  if (Error err = writeFile(tmp, data, mode)) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since the unlink below may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::sys("rename", tmp, err);
  }
  return {};
}

// Works from the top down by recursion: for "/a/b/c" with only "/a" present, it makes "/a/b" and
// then "/a/b/c". An existing path that is not a directory gives ENOTDIR.
Error mkdirAll(const std::string& path, mode_t mode) {
  if (auto st = statPath(path)) {
    if (st->isDir) return {};
    return Error::sys("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(path.substr(0, slash), mode)) return err;
  }
  // EEXIST counts as success because another thread or process may have made the directory since
  // the check above. It also covers a trailing slash, where the recursion has already created
  // "a/b" before "a/b/" is tried.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::sys("mkdir", path, errno);
  }
  return {};
}

void removeAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports file system failures through ec instead of throwing.
  std::filesystem::remove_all(path, ec);
}

void removeFile(const std::string& path) { ::remove(path.c_str()); }

namespace {

// Closes a directory stream on every way out, a failed allocation included.
struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirStream = std::unique_ptr<DIR, dirCloser>;

}  // namespace

Result<std::vector<std::string>> listDir(const std::string& path) {
  dirStream d(::opendir(path.c_str()));
  if (!d) return Error::sys("open", path, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  d.reset();
  // readdir promises no order, so sorting is what makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelod
