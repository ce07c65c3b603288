#include "core/local_time.h"

#include <time.h>

namespace kelod {

std::string localTimeText(const char* format) {
  time_t now = ::time(nullptr);
  struct tm local;
  char buf[32] = "";
  if (::localtime_r(&now, &local)) ::strftime(buf, sizeof buf, format, &local);
  return buf;
}

}  // namespace kelod
