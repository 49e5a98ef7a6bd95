// PROBE.COM: runs every platform operation once and prints what it saw through DOS, so that
// the transcripts of the real-mode build and of the native build can be compared line by line.
// Nothing printed depends on which build runs: near addresses, the PSP segment and the like
// are printed as relations, not as values.
//
// Command tail: "R" makes program_main return instead of calling dos_exit, to check that the
// start-up ends the program with code 0.
#include "platform/platform.h"

namespace {

uint16_t text_len(const char* s) {
    uint16_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Output goes through the three DOS character services in turn: AH=40h for texts,
// AH=02h for single characters, AH=09h for the section headers.
void out(const char* s) {
    uint16_t written = 0;
    dos_write(1, s, text_len(s), &written);
}
void out_char(char c) { dos_putc(c); }
void out_hex(uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out_char("0123456789ABCDEF"[(v >> (i * 4)) & 15]);
}
void out_dec(uint16_t v) {
    char buf[6];
    int n = 0;
    do {
        buf[n++] = (char)('0' + v % 10);
        v = (uint16_t)(v / 10);
    } while (v);
    while (n) out_char(buf[--n]);
}
void out_far(far_ptr p) {
    out_hex(far_bits(p) >> 16, 4);
    out_char(':');
    out_hex(far_bits(p) & 0xFFFF, 4);
}
void out_yes(bool b) { out(b ? "yes" : "no"); }
void nl() { out("\r\n"); }

bool same(const uint8_t* a, const uint8_t* b, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

void probe_far() {
    dos_print("[far]\r\n$");
    out("norm ");
    out_far(far_norm(far_make(0x1234, 0x5678)));
    out(" add ");
    out_far(far_add(far_make(0x1000, 0xFFF0), 0x20));
    out(" null ");
    out_yes(far_is_null(far_make(0, 0)));
    out_char(' ');
    out_yes(far_is_null(far_make(0, 1)));
    out_char(' ');
    static const char text[] = "abc";
    out_yes(far_is_null(far_near(text)));
    nl();

    // Guest memory the program owns in both builds: its PSP's command tail area (80h-FFh),
    // free once the tail has been read. The same bytes are read back through a second
    // segment:offset form of the same address.
    uint16_t psp = prog_psp();
    far_ptr area = far_make(psp, 0x80);
    far_ptr alias = far_make((uint16_t)(psp + 8), 0x00);
    far_wr32(area, 0x12345678);
    out("rw ");
    out_hex(far_rd8(alias), 2);
    out_char(' ');
    out_hex(far_rd16(far_add(alias, 1)), 4);
    out_char(' ');
    out_hex(far_rd32(alias), 8);
    far_wr8(area, 0xA5);
    far_wr16(far_add(area, 2), 0xBEEF);
    out_char(' ');
    out_hex(far_rd32(alias), 8);
    far_wrptr(far_add(area, 4), far_make(0xF500, 0x004C));
    out(" ptr ");
    out_far(far_rdptr(far_add(alias, 4)));
    out_char(' ');
    out_hex(far_rd32(far_add(alias, 4)), 8);
    nl();

    // Near data to far memory and back.
    uint8_t src[32], back[32];
    for (uint16_t i = 0; i < 32; ++i) {
        src[i] = (uint8_t)(i * 7 + 1);
        back[i] = 0;
    }
    far_copy(far_add(area, 16), far_near(src), 32);
    far_copy(far_near(back), far_make((uint16_t)(psp + 9), 0), 32);
    out("copy ");
    out_yes(same(src, back, 32));
    out_char(' ');
    out_hex(far_rd8(far_add(area, 16 + 31)), 2);
    // A count of 0 copies nothing.
    back[0] = 0xEE;
    far_copy(far_near(back), far_near(src), 0);
    out(" zero ");
    out_hex(back[0], 2);
    // Forward byte order: copying onto the next byte repeats the first one.
    uint8_t run[8] = {'x', '1', '2', '3', '4', '5', '6', 0};
    far_copy(far_add(far_near(run), 1), far_near(run), 5);
    out(" forward ");
    out((const char*)run);
    nl();
    // Long copies may move in double words: targets one to four bytes above the source and one
    // below it, odd counts, and a source whose offset wraps within its segment end as a byte
    // copy does.
    static const int8_t apart[5] = {1, 2, 3, 4, -1};
    out("overlap");
    for (uint16_t k = 0; k < 5; ++k) {
        char pat[21];
        for (uint16_t i = 0; i < 20; ++i) pat[i] = (char)('a' + i);
        pat[20] = 0;
        far_copy(far_near(pat + 4 + apart[k]), far_near(pat + 4), 9);
        out_char(' ');
        out(pat);
    }
    uint8_t wrapped[11];
    far_ptr end = far_make((uint16_t)(psp + 8), 0xFFFB);
    far_copy(far_near(wrapped), end, 11);
    bool wraps = true;
    for (uint16_t i = 0; i < 11; ++i) wraps = wraps && wrapped[i] == far_rd8(far_add(end, i));
    out(" wrap ");
    out_yes(wraps);
    nl();

    // Near data through far pointers, also after far_norm and with a wrapping step back.
    char buf[40];
    for (uint16_t i = 0; i < 40; ++i) buf[i] = (char)('A' + i % 26);
    far_ptr b = far_near(buf);
    out("near ");
    out_char((char)far_rd8(far_add(b, 2)));
    out_char((char)far_rd8(far_norm(far_add(b, 37))));
    out_char((char)far_rd8(far_add(far_near(buf + 5), 0xFFFF)));
    far_wr8(far_add(b, 1), 'z');
    far_wr16(far_norm(far_add(b, 30)), 0x3231);
    out_char(' ');
    out_char(buf[1]);
    out_char(buf[30]);
    out_char(buf[31]);
    out_char(' ');
    out_hex(far_rd32(far_near(buf)), 8);
    nl();
}

void probe_bios() {
    dos_print("[bios]\r\n$");
    const char* t = "teletype\r\n";
    while (*t) bios_tty((uint8_t)*t++);

    // The tick count moves while the program lets interrupts in.
    uint32_t first = bios_ticks();
    bool moved = false;
    for (uint32_t i = 0; i < 2000000 && !moved; ++i) {
        cpu_idle();
        moved = bios_ticks() != first;
    }
    cpu_cli();
    cpu_idle(); // with IF clear, the idle step restores it clear
    cpu_sti();
    out("ticks ");
    out_yes(moved);
    nl();

    // The test queues "ab". Keys count as typed while the program waits, so the status check
    // may see them only on a later poll; they are read in order, then the buffer is empty.
    bool ready = false;
    for (int i = 0; i < 3 && !ready; ++i) ready = bios_key_ready();
    out("keys ");
    out_yes(ready);
    out_char(' ');
    out_char((char)bios_key_read());
    out_char((char)bios_key_read());
    out_char(' ');
    out_yes(bios_key_ready());
    nl();
}

void probe_dos() {
    dos_print("[dos]\r\n$");
    uint16_t v = dos_version();
    out("version ");
    out_dec(v & 0xFF);
    out_char('.');
    out_dec(v >> 8);
    nl();

    uint16_t written = 0xFFFF;
    uint16_t err = dos_write(1, "write\r\n", 7, &written);
    out("wrote ");
    out_dec(written);
    out_char(' ');
    out_dec(err);
    err = dos_write(99, "x", 1, &written);
    out(" bad handle ");
    out_dec(err);
    out_char(' ');
    out_dec(written);
    nl();

    far_ptr saved = dos_getvect(0x60);
    dos_setvect(0x60, far_make(0x1234, 0x5678));
    out("vector ");
    out_far(dos_getvect(0x60));
    out_char(' ');
    out_far(far_rdptr(far_make(0, 0x60 * 4)));
    dos_setvect(0x60, saved);
    out_char(' ');
    out_yes(far_bits(dos_getvect(0x60)) == far_bits(saved));
    nl();

    // The list of lists lies in the kernel data segment, which starts with E9h.
    far_ptr lists = dos_lists();
    out("lists ");
    out_far(lists);
    out_char(' ');
    out_hex(far_rd8(far_make(lists.seg, 0)), 2);
    nl();

    // Every PSP starts with INT 20h (CD 20).
    out("psp ");
    out_yes(dos_get_psp() == prog_psp());
    out_char(' ');
    out_hex(far_rd16(far_make(prog_psp(), 0)), 4);
    out_char(' ');
    out_yes(prog_ds() == prog_psp());
    out_char(' ');
    out_yes(prog_data_end() > 0x100);
    nl();

    char name[20];
    dos_set_machine_name("PROBE-PC");
    name[0] = 0;
    dos_get_machine_name(name);
    name[16] = 0;
    for (int i = 15; i >= 0 && (name[i] == ' ' || name[i] == 0); --i) name[i] = 0;
    out("machine '");
    out(name);
    out_char('\'');
    nl();
}

void probe_files() {
    dos_print("[files]\r\n$");
    out("chdir ");
    out_dec(dos_chdir("C:\\"));
    out_char(' ');
    out_dec(dos_chdir("C:\\NOPE"));
    // The test's find-first fills the 43 bytes of the find area at the DTA; the byte after them
    // must stay as it was.
    uint8_t dta[44];
    for (uint16_t i = 0; i < 44; ++i) dta[i] = 0x5A;
    uint16_t err = dos_findfirst("C:\\PROBE.*", 0x37, dta);
    out(" find ");
    out_dec(err);
    out_char(' ');
    out_hex(dta[0], 2);
    out_hex(dta[21], 2);
    out_hex(dta[42], 2);
    out_hex(dta[43], 2);
    out_char(' ');
    out_dec(dos_findfirst("C:\\NONE.TXT", 0x37, dta));
    nl();
}

void probe_mux() {
    dos_print("[mux]\r\n$");
    out("net ");
    out_hex(mux_net_check(), 2);
    // No resident program answers AH=51h: BX comes back as passed.
    out(" ctl ");
    out_hex(mux_ctl(0x00, 0x0000, far_make(0, 0)), 4);
    out_char(' ');
    out_hex(mux_ctl(0x73, 0x4321, far_make(0, 0)), 4);
    nl();

    // DOS's date and time, asked on a stack of the program's own in guest memory: the top of
    // its PSP, growing down into the command tail area.
    uint32_t now = mux_now_on(far_make(prog_psp(), 0x100));
    uint16_t date = (uint16_t)(now >> 16), time = (uint16_t)now;
    uint16_t month = (date >> 5) & 15, day = date & 31;
    uint16_t hours = time >> 11, minutes = (time >> 5) & 63, seconds = (time & 31) * 2;
    out("now ");
    out_hex(date, 4);
    out_char(' ');
    out_yes(month >= 1 && month <= 12 && day >= 1 && hours < 24 && minutes < 60 && seconds < 60);
    // A critical error as the redirector raises it for a sharing violation: AX value 1800h
    // (retry and fail allowed), error code 2; DOS answers with the action.
    out(" crit ");
    out_hex(mux_crit_on(far_make(prog_psp(), 0x100), 0x1800, 2), 2);
    nl();
}

void probe_host() {
    dos_print("[host]\r\n$");
    char value[82];
    value[0] = 0;
    uint16_t status = rom_getenv("PROBE_VAR", value);
    out("env ");
    out_hex(status, 4);
    out(" '");
    out(value);
    out_char('\'');
    value[0] = 0;
    status = rom_getenv("PROBE_UNSET", value);
    out(" unset ");
    out_yes(status != 0);
    nl();

    port_out8(0xFCE0, 3);
    out("doorbell rung");
    nl();
    // 32-bit port accesses: PCI configuration mechanism 1, 00:04.0's dword 0 and the address read back.
    port_out32(0xCF8, 0x80002000);
    out("pci ");
    out_hex(port_in32(0xCFC), 8);
    out_char(' ');
    out_hex(port_in32(0xCF8), 8);
    nl();
}

bool tail_has(char c) {
    far_ptr tail = far_make(prog_psp(), 0x80);
    uint8_t n = far_rd8(tail);
    for (uint8_t i = 0; i < n; ++i)
        if (far_rd8(far_add(tail, (uint16_t)(1 + i))) == (uint8_t)c) return true;
    return false;
}

} // namespace

void program_main() {
    bool ret = tail_has('R'); // read before the tail area is used as scratch memory
    dos_print("probe start\r\n$");
    probe_far();
    probe_bios();
    probe_dos();
    probe_files();
    probe_mux();
    probe_host();
    dos_print("probe end\r\n$");
    if (ret) return;
    dos_exit(7);
}
