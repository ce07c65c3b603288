#include "core/task.h"

#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace kelod {

Result<std::thread> startThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Error::sys("start thread", "", e.code().value());
  } catch (const std::exception& e) {
    // The thread's state could not be allocated (std::bad_alloc), or another
    // failure of the library: the caller gets it as an error all the same.
    return Error::make(std::string("start thread: ") + e.what());
  } catch (...) {
    return Error::make("start thread: unknown failure");
  }
}

}  // namespace kelod
