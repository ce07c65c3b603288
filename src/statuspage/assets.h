#pragma once
#include <string_view>

namespace kelod {

// The status page (HTML, UTF-8) and its logo (PNG), built in from
// src/statuspage/assets at build time and served byte for byte.
extern const std::string_view kIndexHtml;
extern const std::string_view kLogoPng;

}  // namespace kelod
