// Used while the build has no host file server library: the doorbell fails clearly.
#include "vpc/impl.h"

namespace vpc {

std::shared_ptr<void> host_file_server(machine::impl&, std::function<void(uint8_t*, size_t)>&) {
    throw failure("the guest rang the doorbell, but this virtual PC was built without the host file server");
}

}  // namespace vpc
