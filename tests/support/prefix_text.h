// A drive's prefix as the control interface's CTL_GETMAP hands it out, for tests that link the
// redirector's native objects: "<none>" for a drive without one, "<garbage>" when the call
// failed yet wrote something.
#pragma once
#include <cstring>
#include <string>

#include "resident/bridge/bridge.h"

inline std::string prefix_text(uint16_t drive) {
    char buf[81];
    std::memset(buf, 'x', sizeof buf);
    if (!prefix_get(drive, far_near(buf))) return buf[0] == 0 ? "<none>" : "<garbage>";
    return buf;
}
