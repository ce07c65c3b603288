#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kelod {

// Decodes the UTF-8 character at the front of s into r and returns its
// length, or 0 when s is empty or does not start with a valid, shortest-form
// encoding of a code point other than a surrogate. Pure.
size_t decodeUTF8(std::string_view s, char32_t& r);

// The length of the longest start of s of at most max bytes that does not
// end inside a UTF-8 character: max, less the continuation bytes (at most
// three) that follow the cut. Pure.
size_t utf8Prefix(std::string_view s, size_t max);

// Removes leading and trailing white space as Unicode defines it (the ASCII
// blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from UTF-8 text.
std::string_view trimSpace(std::string_view s);

// Splits at runs of ASCII white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

// Splits at every occurrence of sep; n separators give n+1 pieces.
std::vector<std::string_view> splitAll(std::string_view s, char sep);

// Lexical path cleaning: repeated separators collapse, "." segments drop, a
// ".." segment removes the one before it, a trailing separator goes.
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> parts);

}  // namespace kelod
