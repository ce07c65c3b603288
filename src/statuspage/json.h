#pragma once
#include <string>
#include <string_view>

#include "statuspage/snapshot.h"

namespace kelod {

// Appends s to out as a JSON string literal in the HTML-safe form: "<", ">"
// and "&" as \u003c, \u003e and \u0026; U+2028 and U+2029 as escapes; every
// byte that is not part of valid UTF-8 as \ufffd; "\"" and "\\" escaped;
// line feed, carriage return and tab as \n, \r and \t, every other control
// byte below 0x20 as \u00XX. Pure.
void appendJSONString(std::string& out, std::string_view s);

// One compact JSON object (keys in ascending byte order, booleans, decimal
// integers, HTML-safe strings) followed by a single "\n". Pure.
std::string encodeJSON(const statusSnapshot& object);

}  // namespace kelod
