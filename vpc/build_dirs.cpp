// Where the programs are for the library's users in the build tree (the tests): the build's
// output directories, unless VPC_DOS_DIR / VPC_NATIVE_DIR say otherwise. The vpc command line
// defines both functions itself (from its own location), so the linker leaves this file out of
// it and no build path ends up in an installed vpc.
#include <cstdlib>

#include "vpc/machine.h"

namespace vpc {

std::string default_dos_dir() {
    const char* e = std::getenv("VPC_DOS_DIR");
    return e && *e ? e : VPC_DEFAULT_DOS_DIR;
}

std::string default_native_dir() {
    const char* e = std::getenv("VPC_NATIVE_DIR");
    return e && *e ? e : VPC_DEFAULT_NATIVE_DIR;
}

} // namespace vpc
