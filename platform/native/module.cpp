// The native build of a DOS program as a module that the virtual PC loads and starts.
#include <cstdlib>

#include "platform/native/native.h"

extern "C" void native_program_start(const native_host* host) {
    native_bind(host);
    program_main();
    // program_main returned: exit with code 0, as the real-mode start-up does.
    host->terminate(host->ctx, 0, 0, 0);
    std::abort();
}
