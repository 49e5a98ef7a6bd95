// Installation: the options, the checks that no other redirector answers and that the DOS
// kernel data is laid out as expected, then the hook on INT 2Fh and the request to stay resident.
#include "dosdefs/cds.h"
#include "dosdefs/pktdrv.h"
#include "dosdefs/lol.h"
#include "dosdefs/psp.h"
#include "protocol/net.h"
#include "protocol/serial.h"
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/fcbs/fcbs.h"
#include "resident/lfn/lfn.h"
#include "resident/servif/servif.h"

uint16_t psp_seg;
uint16_t resident_paras;
uint16_t dos_seg;
dos_layout dos_at;
uint8_t force_flag;
uint8_t passive_flag; // accepted and acknowledged; nothing depends on it
// parse_options's first pass: -U besides the COM port's number.
const uint8_t OPT_UNLOAD = 0x80;
static uint8_t net_bad; // a link option that does not read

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
static constexpr char MSG_LINK[] INSTALL_TEXT = "Host link: COM%d at %xh\n";
static constexpr char MSG_NO_UART[] INSTALL_TEXT = "No serial port at COM%d (%xh)\n";
static constexpr char MSG_BAD_LINK[] INSTALL_TEXT = "Invalid value of option '%c'\n";
static constexpr char MSG_NO_HOST[] INSTALL_TEXT = "Host does not answer on COM%d yet\n";
// Where a BIOS data area names no port for COM1-COM4: SER_COM_BASE among the installation's
// texts, since a table the code indexes would otherwise stay resident.
static constexpr uint16_t COM_BASE[4] INSTALL_TEXT = {SER_COM_BASE[0], SER_COM_BASE[1], SER_COM_BASE[2],
                                                      SER_COM_BASE[3]};
static constexpr char VERSION[] INSTALL_TEXT = "Version 1.12";
// Stays resident: AH=05h hands it out until a sharing violation replaces it.
static const char NO_ERROR[] = "NO ERROR";

const uint16_t MIN_FCBS = 25;
const uint16_t CMD_TAIL_MAX = 83; // leaves room for the NUL in path_buf1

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

// -M's segment after a ':', 1 to 4 hexadecimal digits: the segment; WIN_CHOOSE without a ':';
// WIN_BAD for anything else, segment 0 too (0 is no -M at all).
constexpr uint16_t WIN_NONE = 0, WIN_BAD = 1;
INSTALL_CODE(parse_segment) static uint16_t parse_segment(const char*& p) {
    if (*p != ':') return WIN_CHOOSE;
    uint16_t seg = 0, digits = 0;
    for (p++;; p++, digits++) {
        uint8_t c = (uint8_t)(*p | 0x20), d = (uint8_t)(c - '0');
        if (d > 9) d = c >= 'a' && c <= 'f' ? (uint8_t)(c - 'a' + 10) : 16;
        if (d > 15 || digits == 4) break;
        seg = (uint16_t)(seg << 4 | d);
    }
    return seg && (*p == ' ' || *p == '\t' || !*p) ? seg : WIN_BAD;
}

// -P[:HOST[:PORT]], -N:ADDRESS[/BITS], -G:GATEWAY, -V:VECTOR: the packet driver link's, taken
// in the link's pass. The emulators' NAT defaults unless given.
static pkt_setup net_setup = {0, {10, 0, 2, 15}, 24, {10, 0, 2, 2}, {0, 0, 0, 0}, NET_PORT};
static uint8_t net_chosen;

// A decimal number (base 10) or a hexadecimal one (16) of at most `max`; p past it, or null.
INSTALL_CODE(parse_number) static const char* parse_number(const char* p, uint8_t base, uint16_t max, uint16_t* out) {
    uint32_t v = 0;
    const char* start = p;
    for (;; p++) {
        char c = (char)(*p | 0x20);
        uint8_t d = c >= '0' && c <= '9' ? (uint8_t)(c - '0') : base == 16 && c >= 'a' && c <= 'f' ? (uint8_t)(c - 'a' + 10) : 99;
        if (d >= base) break;
        v = v * base + d;
        if (v > max) return nullptr;
    }
    *out = (uint16_t)v;
    return p == start ? nullptr : p;
}

INSTALL_CODE(parse_ip) static const char* parse_ip(const char* p, uint8_t* ip) {
    for (uint8_t i = 0; i < 4; i++) {
        uint16_t v;
        if (i && *p++ != '.') return nullptr;
        if (!(p = parse_number(p, 10, 255, &v))) return nullptr;
        ip[i] = (uint8_t)v;
    }
    return p;
}

// The value of a link option after its letter; null when it does not read.
INSTALL_CODE(parse_link) static const char* parse_link(char letter, const char* p) {
    uint16_t v;
    if (letter == 'p') {
        net_chosen = 1;
        if (*p != ':') return p;
        if (!(p = parse_ip(p + 1, net_setup.host))) return nullptr;
        if (*p != ':') return p;
        if (!(p = parse_number(p + 1, 10, 65535, &v)) || !v) return nullptr;
        net_setup.port = v;
        return p;
    }
    if (*p++ != ':') return nullptr;
    if (letter == 'n') {
        if (!(p = parse_ip(p, net_setup.ip))) return nullptr;
        if (*p != '/') return p;
        if (!(p = parse_number(p + 1, 10, 30, &v)) || v < 1) return nullptr;
        net_setup.bits = (uint8_t)v;
        return p;
    }
    if (letter == 'g') return parse_ip(p, net_setup.gateway);
    if (!(p = parse_number(p, 16, PKT_VECTOR_LAST, &v)) || v < PKT_VECTOR_FIRST) return nullptr;
    net_setup.vector = (uint8_t)v;
    return p;
}

// Each option is a '-' and one letter; an option letter must follow its own '-'. The host link,
// a COM port (-1 to -4), the PCI window (-M, -M:SSSS into *window) or the packet driver (-P and
// its -N, -G, -V), and -U are taken in a pass of their own before the others, so that the link is
// ready for whatever they send to the host (-O); that pass prints nothing (a link option that does
// not read is said by the second), gives the port's number, with OPT_UNLOAD for -U, and notes -F,
// which -M needs before the second pass.
INSTALL_CODE(parse_options) static uint8_t parse_options(bool link_only, uint16_t* window) {
    const char* p = path_buf1;
    uint8_t com = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) return com;
        if (*p != '-') {
            if (!link_only) msg_printf(MSG_INVALID);
            return com;
        }
        char letter = *++p;
        if (!letter) return com;
        p++;
        if (letter >= '1' && letter <= '4') {
            com = (uint8_t)((com & OPT_UNLOAD) | (letter - '0'));
            continue;
        }
        if ((letter | 0x20) == 'u') {
            com |= OPT_UNLOAD;
            continue;
        }
        if ((letter | 0x20) == 'm') {
            *window = parse_segment(p);
            continue;
        }
        char l = (char)(letter | 0x20);
        if (l == 'p' || l == 'n' || l == 'g' || l == 'v') {
            const char* end = parse_link(l, p);
            if (end) {
                p = end;
                continue;
            }
            net_bad = 1;
            if (!link_only) {
                msg_printf(MSG_BAD_LINK, (uint16_t)letter);
                return com;
            }
            while (*p && *p != ' ' && *p != '\t') p++; // on to a -U after it
            continue;
        }
        if (link_only) {
            if (l == 'f') force_flag = 1; // said in the second pass
            continue;
        }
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
        case 'l': lfn_flag = 1; break;
        case 'q': quiet_flag = 1; break;
        case 't': trace_flag = 1; break;
        default:
            msg_printf(MSG_UNKNOWN, (uint16_t)letter); // the word form the resident code uses too
            break;
        }
    }
}

// Whatever -M changed on the PCI bus is put back and the packet driver's types of -P are
// released: nothing of the attempt remains.
INSTALL_CODE(install_failed) static uint8_t install_failed(const win_saved* bus) {
    msg_printf(MSG_FAILED);
    win_close(bus);
    pkt_close();
    return 0;
}

// The two layouts of the fields the handlers use, as offsets from the start of DOS 3.x's kernel
// data and of DOS 4.0's swappable data area. Each field has the same width in both.
#define SAME_WIDTH(f) __is_same(decltype(dos_kernel_data::dos_##f), decltype(dos4_sda::sda_##f))
static_assert(SAME_WIDTH(err_locus) && SAME_WIDTH(err_code) && SAME_WIDTH(err_action) &&
                  SAME_WIDTH(err_class) && SAME_WIDTH(err_allow) && SAME_WIDTH(dta) && SAME_WIDTH(call_ax) &&
                  SAME_WIDTH(pid) && SAME_WIDTH(srch_attr) && SAME_WIDTH(user_regs) && SAME_WIDTH(cur_sft) &&
                  SAME_WIDTH(name1) && SAME_WIDTH(name2),
              "a field is read alike in both layouts");
#define AT3(f) offsetof(dos_kernel_data, dos_##f)
#define AT4(f) offsetof(dos4_sda, sda_##f)
// A field reached from its group's first (DOS_GROUP in resident/bridge/bridge.h) lies at the
// same distance from it in DOS 3.x's kernel data.
#define AT3_GROUP(g) AT3(g)
#define SAME_PLACE(f) AT3(f) - AT3_GROUP(DOS_GROUP(f)) == DOS_FROM(f)
static_assert(SAME_PLACE(err_code) && SAME_PLACE(err_action) && SAME_PLACE(err_class) && SAME_PLACE(dta) &&
                  SAME_PLACE(err_allow) && SAME_PLACE(name1) && SAME_PLACE(name2),
              "a field lies alike in both layouts");
constexpr dos_layout LAYOUT3 INSTALL_TEXT = {AT3(err_locus), AT3(call_ax), AT3(pid), AT3(srch_attr),
                                             AT3(user_regs), AT3(cur_sft), 0};
constexpr dos_layout LAYOUT4 INSTALL_TEXT = {AT4(err_locus), AT4(call_ax), AT4(pid),       AT4(srch_attr),
                                             AT4(user_regs), AT4(cur_sft), AT4(ext_action)};
// Where MS-DOS 4.00 and FreeDOS keep the swappable data area, for a forced installation on a
// kernel that does not say.
const uint16_t SDA4_USUAL = 0x0320;

// Drive table entries of DOS 4.0's size: B:'s entry begins 88 bytes after A:'s.
INSTALL_CODE(drive_table_is_dos4) bool drive_table_is_dos4(far_ptr lol) {
    if (FAR_GET(lol, list_of_lists, lol_lastdrive) < 2) return false;
    far_ptr cds = FAR_GET(lol, list_of_lists, lol_cds);
    far_ptr b = far_add(cds, sizeof(cds4_entry));
    return far_rd8(cds) == 'A' && far_rd8(b) == 'B' && far_rd8(far_add(b, 1)) == ':';
}

// Chooses the layout of the kernel's data from its version, true where the kernel's own
// structures confirm it: DOS 3.10-3.30 by the first byte of its data, DOS 4.0 and later by the
// swappable data area that AX=5D06h reports and by the size of the drive table's entries.
INSTALL_CODE(choose_layout) static bool choose_layout(far_ptr lol) {
    uint16_t v = dos_true_version(); // what DOS 5.0 and later say of themselves under SETVER
    if (!v) v = dos_version();
    uint8_t major = (uint8_t)v, minor = (uint8_t)(v >> 8);
    dos_seg = lol.seg;
    const dos_layout* table = &LAYOUT3;
    uint16_t base = 0, pid_at = 0;
    bool known;
    if (major >= 4) {
        far_ptr sda = dos_sda();
        known = sda.seg && drive_table_is_dos4(lol);
        if (sda.seg) dos_seg = sda.seg;
        base = sda.seg ? sda.off : SDA4_USUAL;
        table = &LAYOUT4;
        // FreeDOS leaves the sharing and network PSP at 0 (measured: also while it calls the
        // redirector), where MS-DOS 4.00 keeps the caller's; the current PSP stands for it then.
        if (sda.seg && !FAR_GET(sda, dos4_sda, sda_pid)) pid_at = offsetof(dos4_sda, sda_cur_psp);
    } else {
        known = major == 3 && minor >= 10 &&
                FAR_GET(far_make(dos_seg, 0), dos_kernel_data, dos_magic) == DOS_DATA_MAGIC;
    }
    dos_layout_use(table, base);
    // DOS 3.x's command processor asks AH=05h only for a code it has no text for; DOS 4.0's for
    // every error it reports, whose texts are its own but for the sharing report's.
    if (table == &LAYOUT4) entry_vars.message_code = SHARE_TEXT_CODE;
    if (pid_at) dos_at.pid = (uint16_t)(base + pid_at);
    return known;
}

// What each kernel's own drive answers for a character device's name (dev_answer_set), measured
// on FreeDOS 2040, Enhanced DR-DOS 7.01 and MS-DOS 4.00, whose answers (dev_answers as it
// starts, resident/bridge/device.cpp) stand for every other DOS.
// Enhanced DR-DOS alone passes a handle call's name with a wildcard to the redirector (an open
// of D:\NO*.TXT, a delete, a rename, the attributes), which its own drive refuses with 02h.
static constexpr dev_answer_set DEV_FREEDOS INSTALL_TEXT = {
    {0, 0, ERR_FILE_NOT_FOUND, ERR_FILE_NOT_FOUND, ERR_FILE_NOT_FOUND, ERR_NO_MORE_FILES, 0, 0}};
static constexpr dev_answer_set DEV_DRDOS INSTALL_TEXT = {
    {0, ERR_ACCESS_DENIED, ERR_FILE_NOT_FOUND, ERR_FILE_NOT_FOUND, ERR_ACCESS_DENIED, ERR_FILE_NOT_FOUND,
     EXT_OPENED, ERR_FILE_NOT_FOUND}};
const uint8_t OEM_FREEDOS = 0xFD, OEM_DRDOS = 0xEE;

INSTALL_CODE(dev_setup) static void dev_setup(far_ptr lol) {
    dev_chain = FAR_AT(lol, list_of_lists, lol_nul);
    uint8_t oem = dos_oem();
    if (oem == OEM_FREEDOS) dev_answers = DEV_FREEDOS;
    if (oem == OEM_DRDOS) dev_answers = DEV_DRDOS;
    not_ready_prompts = oem == OEM_DRDOS;
}

INSTALL_CODE(dos_layout_use) void dos_layout_use(const dos_layout* table, uint16_t base) {
    const uint16_t* from = &table->err_locus;
    uint16_t* to = &dos_at.err_locus;
    for (uint16_t i = 0; i < sizeof(dos_layout) / 2; i++) to[i] = from[i] ? (uint16_t)(from[i] + base) : 0;
}

INSTALL_CODE(install) uint8_t install() {
    trace_flag = 0;
    quiet_flag = 0;
    far_ptr lol = dos_lists();
    copy_cmd_tail();
    uint16_t window = WIN_NONE; // -M: WIN_CHOOSE or the segment named
    uint8_t com = parse_options(true, &window);
    if (com & OPT_UNLOAD) dos_exit(unload()); // the other options do not apply, the link neither
    uint16_t base = 0;
    win_saved bus{};
    if (net_bad) {
        parse_options(false, &window); // says which
        return install_failed(&bus);
    }
    // One host link: the window, a COM port or the packet driver.
    if (window == WIN_BAD || (window != WIN_NONE) + (com != 0) + net_chosen > 1) {
        msg_printf(MSG_INVALID);
        return install_failed(&bus);
    }
    if (window != WIN_NONE) {
        // A BRIDGE already resident may be using this very device: moving it and starting a
        // session would take its window and close its files. Asked before anything changes.
        if (mux_net_check() && !force_flag) {
            msg_printf(MSG_ALREADY);
            return install_failed(&bus);
        }
        if (!win_open(window, &bus)) return install_failed(&bus);
    }
    if (net_chosen && !pkt_open(&net_setup)) return install_failed(&bus);
    if (com) {
        // The BIOS data area's word for the port, or the usual address where it holds none.
        base = far_rd16(far_make(0x0040, (uint16_t)(2 * (com - 1))));
        if (!base) base = COM_BASE[com - 1];
        if (!ser_open(base)) {
            msg_printf(MSG_NO_UART, com, base);
            return install_failed(&bus);
        }
    }
    parse_options(false, &window);
    if (mux_net_check()) {
        msg_printf(MSG_ALREADY);
        if (!force_flag) return install_failed(&bus);
    }
    if (!choose_layout(lol)) {
        msg_printf(MSG_DOS);
        if (!force_flag) return install_failed(&bus);
    }
    dev_setup(lol);
    uint16_t fcbs = FAR_GET(lol, list_of_lists, lol_fcbs);
    TRACE(MSG_FCBS, fcbs);
    if (fcbs < MIN_FCBS && !quiet_flag) msg_printf(MSG_FEW_FCBS);
    fcb_init();
    prefix_reset();
    bool host_answers = true;
    if (com) {
        // A new session on the host; one that is not running yet may start later.
        msg_printf(MSG_LINK, com, base);
        host_answers = ser_hello();
        if (!host_answers) msg_printf(MSG_NO_HOST, com);
    }
    if (lfn_flag && !lfn_install(lol, host_answers)) return install_failed(&bus);
    msg_printf(MSG_INSTALLED, VERSION);
    set_enabled(enable_setting);
    set_error_message(far_near(NO_ERROR));
    return 1;
}

static_assert(offsetof(psp_block, psp_fcb2) == CTL_RESIDENT_AT, "CTL_RESIDENT's block in the second FCB");
static_assert(sizeof(ctl_resident) <= sizeof(psp_block::psp_fcb2), "CTL_RESIDENT's block fits the second FCB");
static_assert(sizeof(ifs_header) <= sizeof(psp_block::psp_fcb1), "the file system header fits the first FCB");
static constexpr char IFS_NAME[8] INSTALL_TEXT = {'B', 'R', 'I', 'D', 'G', 'E', ' ', ' '};

// The file system header that HOSTDISK gives the drives on DOS 4.0 and later (dosdefs/cds.h) and
// the block that CTL_RESIDENT points at lie in the PSP's two FCBs, which DOS filled from the
// command tail at the start and nothing reads again: resident memory in both builds (the native
// build's near data is none of the PC's), at no cost to the resident size.
INSTALL_CODE(describe_resident) static void describe_resident() {
    far_ptr psp = far_make(psp_seg, 0);
    far_ptr ifs = FAR_AT(psp, psp_block, psp_fcb1);
    FAR_PUT(ifs, ifs_header, ifs_next, far_make(0xFFFF, 0xFFFF));
    far_copy(FAR_AT(ifs, ifs_header, ifs_name), far_near(IFS_NAME), sizeof(IFS_NAME));
    FAR_PUT(ifs, ifs_header, ifs_attr, IFS_REMOTE);
    far_ptr entry = int2f_entry();
    far_ptr entry21 = lfn_flag ? int21_entry() : far_make(0, 0);
    const ctl_resident block = {{entry.off, entry.seg},
                                {entry_vars.prev_int2f.off, entry_vars.prev_int2f.seg},
                                {ifs.off, ifs.seg},
                                psp_seg,
                                {entry21.off, entry21.seg}};
    far_copy(FAR_AT(psp, psp_block, psp_fcb2), far_near(&block), sizeof(block));
}

// The start-up has set up the segments, the own stack and psp_seg before it calls this.
INSTALL_CODE(program_main) void program_main() {
    psp_seg = prog_psp();
    if (!install()) dos_exit(0);
    // The PSP, the code and the data up to its end, counted from the PSP; always one paragraph
    // more than the end offset shifted, even when that offset is a multiple of 16.
    // The serial line's code and data follow the resident data: kept only when in use.
    // The long-name functions (-L) follow the serial line's: kept with them; the packet driver
    // link's (-P) follow those, and keep everything below them.
    uint16_t end = pkt_vector ? prog_pktdrv_end()
                   : lfn_flag ? prog_lfn_end()
                   : ser_base ? prog_serial_end()
                              : prog_data_end();
    resident_paras = (uint16_t)((end >> 4) + 1 + (prog_ds() - psp_seg));
    // Hooked last, once everything the entry needs is in place.
    far_ptr vector = far_make(0, INT2F_VECTOR);
    cpu_cli();
    entry_vars.prev_int2f = far_rdptr(vector);
    far_wrptr(vector, int2f_entry());
    cpu_sti();
    describe_resident();
    if (lfn_flag) lfn_hook();
    dos_keep(0, (uint16_t)(resident_paras + 1));
}
