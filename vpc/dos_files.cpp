// The INT 21h file functions on network drives. The kernel core (vpc/dos.cpp) serves the local
// disk C:; the functions here are installed over it with dos_kernel::set_int21 and hand what they
// do not serve to the function they replace.
#include "vpc/dos.h"

namespace vpc {

void dos_files_install(machine&, dos_kernel&) {}

}  // namespace vpc
