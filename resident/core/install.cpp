// Installation: the options, the checks that no other redirector answers and that the DOS
// kernel data is laid out as expected, then the hook on INT 2Fh and the request to stay resident.
#include "dosdefs/psp.h"
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/fcbs/fcbs.h"
#include "resident/servif/servif.h"

uint16_t psp_seg;
uint16_t resident_paras;
far_ptr dos_data;
uint8_t force_flag;
uint8_t passive_flag; // accepted and acknowledged; nothing depends on it

// Installation runs once: its code and texts lie after data_end, outside what stays resident.
#define INSTALL_TEXT __attribute__((section(".rodata.init.install")))

static constexpr char MSG_FORCE[] INSTALL_TEXT = "Force installation option selected\n";
static constexpr char MSG_PASSIVE[] INSTALL_TEXT = "Passive installation selected\n";
static constexpr char MSG_REDIRECTED[] INSTALL_TEXT = "Redirector debug output redirected\n";
static constexpr char MSG_UNKNOWN[] INSTALL_TEXT = "Unknown option '%c'\n";
static constexpr char MSG_INVALID[] INSTALL_TEXT = "Invalid command line\n";
static constexpr char MSG_ALREADY[] INSTALL_TEXT = "The Redirector is already installed\n";
static constexpr char MSG_FAILED[] INSTALL_TEXT = "Installation failed\n";
static constexpr char MSG_DOS[] INSTALL_TEXT = "Unknown DOS version!\n";
static constexpr char MSG_FCBS[] INSTALL_TEXT = "DOS allocated %d fcbs\n";
static constexpr char MSG_FEW_FCBS[] INSTALL_TEXT =
    "\aWarning: please increase the number of FCBs in CONFIG.SYS\n";
static constexpr char MSG_INSTALLED[] INSTALL_TEXT = "Redirector Installed: %s\n";
static constexpr char VERSION[] INSTALL_TEXT = "Version 1.12";
// Stays resident: AH=05h hands it out until a sharing violation replaces it.
static const char NO_ERROR[] = "NO ERROR";

const uint16_t MIN_FCBS = 25;
const uint16_t CMD_TAIL_MAX = 83; // leaves room for the NUL in path_buf1
const uint16_t INT2F_VECTOR = 0x2F * 4;

// -O: every character is one write of one byte to host file id 1, exactly as srv_write sends
// it. The transaction is made here directly, with a header and a byte of its own in the resident
// data: every character of every line passes through this sink, on top of the formatter's
// frame, so it should cost the own stack as little as it can. It never runs inside itself (the
// transport's complaints go to the screen while this is the sink), and the header is its own
// because the transport may print an assertion report while a wrapper's header is filled in.
static srv_req sink_rq;
static uint8_t sink_byte;

void host_sink(uint16_t ch) {
    sink_byte = (uint8_t)ch;
    // The last reply is still in the header: what the host does not read goes out as zeros.
    mem_zero(&sink_rq, SRV_HDRLEN);
    sink_rq.rq_code = SRV_WRITE;
    sink_rq.rq_p1 = 1;
    sink_rq.rq_p2 = 1;
    srv_call(&sink_rq, far_near(&sink_byte), 1, 0);
}

// The command tail goes into path_buf1, which the handlers reuse later for file names.
INSTALL_CODE(copy_cmd_tail) static void copy_cmd_tail() {
    uint16_t len = FAR_GET(far_make(psp_seg, 0), psp_block, psp_tail_len);
    if (len > CMD_TAIL_MAX) len = CMD_TAIL_MAX;
    uint16_t i = 0;
    for (; i < len; i++) {
        char c = (char)far_rd8(far_make(psp_seg, (uint16_t)(offsetof(psp_block, psp_tail) + i)));
        if (!c || c == '\r' || c == '\n') break;
        path_buf1[i] = c;
    }
    path_buf1[i] = 0;
}

// Each option is a '-' and one letter; an option letter must follow its own '-'.
INSTALL_CODE(parse_options) static void parse_options() {
    copy_cmd_tail();
    const char* p = path_buf1;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) return;
        if (*p != '-') {
            msg_printf(MSG_INVALID);
            return;
        }
        char letter = *++p;
        if (!letter) return;
        p++;
        switch (letter | 0x20) {
        case 'f':
            force_flag = 1;
            msg_printf(MSG_FORCE);
            break;
        case 'i':
            passive_flag = 1;
            msg_printf(MSG_PASSIVE);
            break;
        case 'o':
            set_sink(host_sink);
            msg_printf(MSG_REDIRECTED);
            break;
        case 'q': quiet_flag = 1; break;
        case 't': trace_flag = 1; break;
        default:
            msg_printf(MSG_UNKNOWN, (uint16_t)letter); // the word form the resident code uses too
            break;
        }
    }
}

INSTALL_CODE(install_failed) static uint8_t install_failed() {
    msg_printf(MSG_FAILED);
    return 0;
}

INSTALL_CODE(install) uint8_t install() {
    trace_flag = 0;
    quiet_flag = 0;
    dos_data = far_make((uint16_t)(far_bits(dos_lists()) >> 16), 0);
    parse_options();
    if (mux_net_check()) {
        msg_printf(MSG_ALREADY);
        if (!force_flag) return install_failed();
    }
    if (FAR_GET(dos_data, dos_kernel_data, dos_magic) != DOS_DATA_MAGIC) {
        msg_printf(MSG_DOS);
        if (!force_flag) return install_failed();
    }
    uint16_t fcbs = dos_fcbs();
    TRACE(MSG_FCBS, fcbs);
    if (fcbs < MIN_FCBS && !quiet_flag) msg_printf(MSG_FEW_FCBS);
    fcb_init();
    prefix_reset();
    msg_printf(MSG_INSTALLED, VERSION);
    set_enabled(enable_setting);
    set_error_message(far_near(NO_ERROR));
    return 1;
}

// The start-up has set up the segments, the own stack and psp_seg before it calls this.
INSTALL_CODE(program_main) void program_main() {
    psp_seg = prog_psp();
    if (!install()) dos_exit(0);
    // The PSP, the code and the data up to its end, counted from the PSP; always one paragraph
    // more than the end offset shifted, even when that offset is a multiple of 16.
    resident_paras = (uint16_t)((prog_data_end() >> 4) + 1 + (prog_ds() - psp_seg));
    // Hooked last, once everything the entry needs is in place.
    far_ptr vector = far_make(0, INT2F_VECTOR);
    cpu_cli();
    entry_vars.prev_int2f = far_rdptr(vector);
    far_wrptr(vector, int2f_entry());
    cpu_sti();
    dos_keep(0, (uint16_t)(resident_paras + 1));
}
