#include "core/task.h"

#include <system_error>
#include <utility>

namespace kelod {

Result<std::thread> startThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Error::sys("start thread", "", e.code().value());
  }
}

}  // namespace kelod
