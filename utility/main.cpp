// Start-up, the word loop, the switches, the usage texts and the common end of the program.
#include "dosdefs/psp.h"
#include "utility/hostdisk.h"

char prog_name[TEXT_BUF];
bool annex_mode;
far_ptr dos_lol;
bool status_at_exit;
bool drive_changed;
char prefix_buf[TEXT_BUF];
char map_buf[TEXT_BUF];

namespace {

const char* const VERSION = "1.03";
constexpr const char* MAKER_NOTICE = "Host file system bridge utility.\n";
constexpr const char* WHAT_STRING = "@(#) HOSTDISK 880513 hostbridge\n";
const char* const DEFAULT_NAME = "Guest_Node";
const uint16_t ENV_SCAN_MAX = 0x8000; // an environment block is at most 32 KiB

const char* const annex_usage[] = {
    "usage: annex d:[-][path-prefix]\n",
    "e.g.,  annex d:            will make drive d: a network drive\n",
    "       annex d:\\usr\\bin  will make d: a network drive and\n",
    "                            will set the path-prefix for d: to '\\usr\\bin'\n",
    "       annex d:\\          will make d: a Unix drive and will \n",
    "                            eliminate the path-prefix for d:\n",
    "       annex d:-           will restore drive d: as a normal drive\n",
    "       annex +r            will enable the redirector (default)\n",
    "       annex -r            will disable the redirector\n",
    "       annex               will show the redirector status and\n",
    "                            will list all ANNEXed drives\n",
    "\n",
    nullptr,
};

const char* const hostdisk_usage[] = {
    "usage: hostdisk d:[-][path-prefix]\n",
    "      Use hostdisk to select a DOS drive letter\n",
    "      through which you can access the Unix file system.\n",
    "\n",
    "e.g., hostdisk d:    will make drive d: a networked drive\n",
    "      hostdisk d:\\usr\\bin  will make d: a networked drive and\n",
    "                     will set the path-prefix for d: to '\\usr\\bin'\n",
    "      hostdisk d:\\   will make d: a networked drive and will\n",
    "                     eliminate the path-prefix for d:\n",
    "      hostdisk d:-   will restore drive d: as a normal drive\n",
    "      hostdisk +r    will enable the redirector (default)\n",
    "      hostdisk -r    will disable the redirector\n",
    "      hostdisk       will show the redirector status and\n",
    "                     will list all networked drives\n",
    "      hostdisk -hpc  will set the hostname to 'pc'\n",
    "      hostdisk -h    will clear the hostname\n",
    "      hostdisk d:=$ENV will make drive d: a networked drive and\n",
    "                     will set the current directory for d: to\n",
    "                     the value of the $ENV Unix environment variable\n",
    "\n",
    nullptr,
};

// The program's name as invoked: the path DOS put after the environment strings, without
// directory and extension.
void get_prog_name() {
    char path[TEXT_BUF];
    path[0] = 0;
    uint16_t env = FAR_GET(far_make(dos_get_psp(), 0), psp_block, psp_env);
    if (env != 0) {
        // Skip the strings up to the empty one that ends them; the count word and the path follow.
        uint16_t p = 0;
        while (p < ENV_SCAN_MAX && far_rd8(far_make(env, p)) != 0) {
            while (p < ENV_SCAN_MAX && far_rd8(far_make(env, p)) != 0) p++;
            p++;
        }
        if (p < ENV_SCAN_MAX) far_strncpy(path, far_make(env, (uint16_t)(p + 3)), TEXT_MAX);
    }
    int16_t slash = last_of(path, "/\\");
    const char* base = path + slash + 1;
    int16_t dot = last_of(base, ".");
    text_copy(prog_name, base, TEXT_MAX);
    if (dot >= 0) prog_name[dot] = 0;
}

void read_tail(char* dst) {
    far_ptr psp = far_make(dos_get_psp(), 0);
    uint16_t n = FAR_GET(psp, psp_block, psp_tail_len);
    far_ptr tail = FAR_AT(psp, psp_block, psp_tail);
    uint16_t i = 0;
    while (i < n && i < TEXT_MAX) {
        char c = (char)far_rd8(far_add(tail, i));
        if (c == 0 || c == '\r' || c == '\n') break;
        dst[i++] = c;
    }
    dst[i] = 0;
    // A longer tail is refused, not cut: a drive word cut short would map the drive to another
    // host directory.
    if (i < n) {
        char c = (char)far_rd8(far_add(tail, i));
        if (c != 0 && c != '\r' && c != '\n') path_too_long(dst);
    }
}

void show_versions() {
    out_printf(MAKER_NOTICE);
    out_printf("%s version %s, ", prog_name, VERSION);
    uint16_t v = ctl_call(CTL_PRESENT, 0, far_make(0, 0));
    if (v != 0)
        out_printf("BRIDGE version %d.%02d\n", v >> 8, v & 0xFF);
    else
        out_printf("Unable to obtain BRIDGE version\n");
    out_printf(WHAT_STRING);
}

} // namespace

uint16_t ctl_call(uint8_t func, uint16_t bx, far_ptr esdi) { return mux_ctl(func, bx, esdi); }

void ctl_require() {
    if (ctl_call(CTL_PRESENT, 0, far_make(0, 0)) != 0) return;
    out_printf("The Redirector has not been installed\n");
    out_printf("Run the BRIDGE program before %s\n", prog_name);
    dos_exit(1);
}

void show_usage() {
    for (const char* const* line = annex_mode ? annex_usage : hostdisk_usage; *line != nullptr; line++)
        out_vprintf(*line, nullptr, 0); // texts from the table: no conversions in them
}

void finish(uint8_t code) {
    if (drive_changed) {
        char name[20];
        name[0] = 0;
        machine_name_get(name);
        trim_right(name);
        if (name[0] == 0) machine_name_set(DEFAULT_NAME);
    }
    if (status_at_exit) status_report();
    dos_exit(code);
}

void handle_switch(char* word) {
    bool plus = word[0] == '+';
    switch (word[1]) {
    case 'r':
    case 'R':
        ctl_call(CTL_ENABLE, plus ? 1 : 0, far_make(0, 0));
        out_printf("BRIDGE is %s\n", plus ? "enabled" : "disabled");
        break;
    case 'v':
    case 'V': show_versions(); break;
    case 'h':
    case 'H':
        trim_right(word + 2);
        machine_name_set(word + 2);
        status_at_exit = true;
        break;
    case 's':
    case 'S':
        ctl_require();
        status_at_exit = true;
        break;
    case 'z':
    case 'Z': break;
    case 'l':
    case 'L': cds_dump(); break;
    case 't':
    case 'T': ctl_call(CTL_TRACE, plus ? 1 : 0, far_make(0, 0)); break;
    case '?': show_usage(); finish(0);
    default:
        out_printf("Unknown switch: %s\n", word + 1);
        out_printf("For help with %s, type %s HELP\n", prog_name, prog_name);
        break;
    }
}

void program_main() {
    get_prog_name();
    annex_mode = text_eq(prog_name, "ANNEX");
    dos_lol = dos_lists();
    cds_init();
    char tail[TEXT_BUF];
    read_tail(tail);

    char word[TEXT_BUF];
    uint16_t pos = 0;
    uint16_t words = 0;
    for (;;) {
        pos = next_word(word, tail, pos, " \t");
        if (word[0] == 0) {
            if (words == 0) status_report();
            finish(0);
        }
        words++;
        if (text_eq(word, "help") || text_eq(word, "HELP")) {
            show_usage();
            finish(0);
        }
        word[0] = text_lower(word[0]);
        if (word[0] >= 'a' && word[0] <= 'z') {
            drive_word(word);
            drive_changed = true;
            if (!annex_mode) status_at_exit = true;
        } else if (word[0] == '-' || word[0] == '+') {
            handle_switch(word);
        } else {
            out_printf("Unknown command: %s\n", word);
            finish(1);
        }
    }
}
