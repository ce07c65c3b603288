#include "core/local_time.h"

#include <stdlib.h>
#include <time.h>

#include "core/fs.h"
#include "core/strings.h"

namespace kelod {

std::string localTimeText(const char* format) {
  time_t now = ::time(nullptr);
  struct tm local;
  char buf[32] = "";
  if (::localtime_r(&now, &local)) ::strftime(buf, sizeof buf, format, &local);
  return buf;
}

std::optional<std::string> parseRouterTZ(std::string_view content) {
  // A TZ string with both rules and odd names stays well under this; more is
  // not a zone.
  constexpr size_t kMaxZone = 128;
  std::string_view line = content.substr(0, content.find('\n'));
  line = trimSpace(line);
  if (line.empty() || line.size() > kMaxZone) return std::nullopt;
  for (char c : line) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return std::string(line);
}

std::optional<std::string> useRouterTimeZone(const char* tzFile) {
  if (::getenv("TZ") != nullptr) return std::nullopt;
  Result<std::string> content = readFile(tzFile);
  if (!content.ok()) return std::nullopt;  // no file: the C library's default
  std::optional<std::string> zone = parseRouterTZ(content.value());
  if (!zone) return std::nullopt;
  if (::setenv("TZ", zone->c_str(), 1) != 0) return std::nullopt;
  ::tzset();
  return zone;
}

}  // namespace kelod
