// The router build's stand-in for the C++ runtime's demangler.
//
// The runtime calls __cxa_demangle for one thing only: to name the type of
// an exception that nothing caught, in the message std::terminate writes
// before it aborts. The demangler is the largest single part of the runtime
// (about 115 KiB of a MIPS kelod), and flash is what routers lack most.
// Defining the function here keeps the runtime's own out of the link; the
// message then names the type in its mangled form ("N5kelod3fooE"), which
// is enough to find it.
#include <cstddef>

extern "C" char* __cxa_demangle(const char* /*mangled*/, char* /*buf*/,
                                std::size_t* /*length*/, int* status) {
  // -2: "not a valid name under the C++ ABI mangling rules", which makes
  // the caller fall back to the mangled name.
  if (status != nullptr) *status = -2;
  return nullptr;
}
