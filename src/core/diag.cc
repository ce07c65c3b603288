#include "core/diag.h"

#include <unistd.h>

#include <string>

#include "core/fs.h"

namespace kelod {

void diag(std::string_view line) {
  std::string buf(line);
  buf += '\n';
  // Nowhere is left to report a failure to write a diagnostic.
  (void)writeAll(STDERR_FILENO, buf, "");
}

}  // namespace kelod
