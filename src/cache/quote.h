#pragma once
#include <string>
#include <string_view>

namespace kelod {

// Quotes UTF-8 text for a message: double quotes around it, a backslash
// before '"' and '\\', \a \b \f \n \r \t \v for those controls, \xNN for other
// ASCII controls and for each byte that is not valid UTF-8, \uNNNN or
// \UNNNNNNNN (lower-case hex) for other non-printable characters. Printable
// characters, non-ASCII ones included, stay as they are. Pure.
std::string goQuote(std::string_view s);

}  // namespace kelod
