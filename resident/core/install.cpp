// Installation: the options, the checks that no other redirector answers and that the DOS
// kernel data is laid out as expected, then the hook on INT 2Fh and the request to stay resident.
#include "resident/core/core.h"
#include "resident/bridge/bridge.h"
#include "resident/fcbs/fcbs.h"
#include "resident/servif/servif.h"

uint16_t psp_seg;
uint16_t resident_paras;
far_ptr dos_data;
uint8_t force_flag;
uint8_t passive_flag;                      // accepted and acknowledged; nothing depends on it

const uint16_t MIN_FCBS = 25;
const uint16_t CMD_TAIL_MAX = 83;           // leaves room for the NUL in path_buf1
const uint16_t INT2F_VECTOR = 0x2F * 4;

// -O: every character is one write of one byte to host file id 1.
void host_sink(uint16_t ch)
{
    uint8_t b = (uint8_t)ch;
    uint16_t put;
    srv_write(1, far_near(&b), 1, &put);
}

// The command tail goes into path_buf1, which the handlers reuse later for file names.
static void copy_cmd_tail()
{
    uint16_t len = far_rd8(far_make(psp_seg, 0x80));
    if (len > CMD_TAIL_MAX)
        len = CMD_TAIL_MAX;
    uint16_t i = 0;
    for (; i < len; i++) {
        char c = (char)far_rd8(far_make(psp_seg, (uint16_t)(0x81 + i)));
        if (!c || c == '\r' || c == '\n')
            break;
        path_buf1[i] = c;
    }
    path_buf1[i] = 0;
}

// Each option is a '-' and one letter; an option letter must follow its own '-'.
static void parse_options()
{
    copy_cmd_tail();
    const char* p = path_buf1;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            return;
        if (*p != '-') {
            msg_printf("Invalid command line\n");
            return;
        }
        char letter = *++p;
        if (!letter)
            return;
        p++;
        switch (letter | 0x20) {
        case 'f':
            force_flag = 1;
            msg_printf("Force installation option selected\n");
            break;
        case 'i':
            passive_flag = 1;
            msg_printf("Passive installation selected\n");
            break;
        case 'o':
            set_sink(host_sink);
            msg_printf("Redirector debug output redirected\n");
            break;
        case 'q':
            quiet_flag = 1;
            break;
        case 't':
            trace_flag = 1;
            break;
        default:
            msg_printf("Unknown option '%c'\n", letter);
            break;
        }
    }
}

static uint8_t install_failed()
{
    msg_printf("Installation failed\n");
    return 0;
}

uint8_t install()
{
    trace_flag = 0;
    quiet_flag = 0;
    dos_data = far_make((uint16_t)(far_bits(dos_lists()) >> 16), 0);
    parse_options();
    if (mux_net_check()) {
        msg_printf("The Redirector is already installed\n");
        if (!force_flag)
            return install_failed();
    }
    if (far_rd8(dos_data) != DOS_DATA_MAGIC) {
        msg_printf("Unknown DOS version!\n");
        if (!force_flag)
            return install_failed();
    }
    uint16_t fcbs = dos_fcbs();
    if (trace_flag)
        msg_printf("###DOS allocated %d fcbs\n", fcbs);
    if (fcbs < MIN_FCBS && !quiet_flag)
        msg_printf("\aWarning: please increase the number of FCBs in CONFIG.SYS\n");
    fcb_init();
    prefix_reset();
    msg_printf("Redirector Installed: %s\n", "Version 1.12");
    set_enabled(enable_setting);
    set_error_message(far_near("NO ERROR"));
    return 1;
}

// The start-up has set up the segments, the own stack and psp_seg before it calls this.
void program_main()
{
    psp_seg = prog_psp();
    if (!install())
        dos_exit(0);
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
