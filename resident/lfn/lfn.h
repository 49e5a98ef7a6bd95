// Long file names (-L): the INT 21h AH=71h functions on the redirector's drives, served with the
// host's long-name requests (protocol/README.md, "Long file names").
#pragma once
#include "platform/entry.h"
#include "platform/platform.h"

// The code and data lie after the serial line's (platform/dos/com.ld) and stay resident only
// with -L. Each function has a section of its own, so that one nothing calls is still dropped.
#define LFN_CODE(name) __attribute__((section(".lfn.text." #name)))
#define LFN_DATA __attribute__((section(".lfn.data")))

extern uint8_t lfn_flag; // -L given
// Installation: keeps where DOS's drive table is and asks the host, when it answers, whether it
// has long names; false, with the reason printed, when it has none.
bool lfn_install(far_ptr lol, bool host_answers);
// Installation, last: the INT 21h vector to the entry.
void lfn_hook();
