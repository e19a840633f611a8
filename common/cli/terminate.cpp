// The programs' terminate handler, linked into each program alone (not the tests). The
// C++ library's default one names the exception's type through its demangler, whose tables
// cost about 220 relocations, applied at every start of a position-independent static
// program (some 2,000 instructions, a thirtieth of a start). Nothing here ends that way on
// purpose: every failure is a message and a status, and an uncaught exception ends the
// process as abort does, with no plaintext written, as it would with the default handler.
#include <cstdlib>

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
