#include "cache/info.h"

#include "cache/http_client.h"
#include "cache/quote.h"
#include "core/build_config.h"
#include "core/strings.h"

namespace kelod {
namespace {

// Only the first line of the answer is used; the rest is not worth reading.
constexpr size_t kMaxInfoBody = 64 * 1024;
// At most this much of an answer's first line is quoted in the error. The
// error goes to the run log on flash and to the page at every retry, and a
// broken or hostile answer's line may be 64 KiB of anything, four times as
// long once quoted.
constexpr size_t kQuotedLineCap = 200;

}  // namespace

std::optional<std::string> archType(std::string_view arch) {
  static constexpr struct {
    const char* probe;
    const char* type;
  } kProbes[] = {
      {"aarch64", "openwrt-aarch64"}, {"arm", "openwrt-arm"},
      {"mipseb", "openwrt-mipseb"},   {"mipsel", "openwrt-mipsel"},
      {"mips", "openwrt-mipsel"},     {"x86_64", "openwrt-x86_64"},
      {"x64", "openwrt-x86_64"},
  };
  for (const auto& p : kProbes) {
    if (arch.find(p.probe) != std::string_view::npos) return p.type;
  }
  return std::nullopt;
}

Result<std::string> downloadURL(const std::string& arch) {
  std::optional<std::string> type = archType(arch);
  if (!type) return Error::make("unsupported arch: " + arch);
  return std::string(KELOD_INFO_URL_VALUE) + "/plugin?type=" + *type;
}

namespace {

// The line quoted as the error shows it: its first kQuotedLineCap bytes,
// fewer when that would cut a character, and how many bytes are left out.
std::string quotedLine(std::string_view line) {
  size_t kept = utf8Prefix(line, kQuotedLineCap);
  std::string out = goQuote(line.substr(0, kept));
  if (kept < line.size()) {
    out += "… (" + std::to_string(line.size() - kept) + " more bytes)";
  }
  return out;
}

}  // namespace

Result<pluginInfo> parsePluginInfo(std::string_view body) {
  std::string_view line = trimSpace(body);
  line = line.substr(0, line.find('\n'));
  std::vector<std::string_view> fields = splitAll(line, ',');
  if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) {
    return Error::make("invalid plugin info: " + quotedLine(line));
  }
  return pluginInfo{std::string(fields[0]), std::string(fields[1])};
}

Result<pluginInfo> queryPluginInfo(const std::string& arch) {
  Result<std::string> url = downloadURL(arch);
  if (!url.ok()) return url.error();
  std::string body;
  httpHandlers handlers;
  handlers.onBody = [&body](std::string_view piece) -> Error {
    size_t room = kMaxInfoBody - body.size();
    body.append(piece.substr(0, room));
    if (piece.size() > room) return Error::make("info answer too long");
    return {};
  };
  httpResult res = httpGet(url.value(), {"Accept: text/plain"}, handlers);
  // Once the reply has come, a failure while reading its body (the length
  // bound above among them) only ends the reading: what arrived is parsed.
  if (res.err && !res.replied) return res.err;
  return parsePluginInfo(body);
}

}  // namespace kelod
