// vpc: the virtual PC's command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vpc/machine.h"

namespace {

const char* const HELP =
    "usage: vpc [--share DIR] [--lastdrive L] [--fcbs N] [--keys TEXT] [--env NAME[=VALUE]]...\n"
    "           [--native] [--screen] [--trace-host FILE] [--codepage 437|850] [-c LINE]...\n"
    "\n"
    "Runs a small DOS PC with the redirector's host side. Each -c LINE is one line for its command\n"
    "interpreter; without -c, lines are read from standard input after a C:\\> prompt.\n"
    "\n"
    "  --share DIR        the host directory the guest sees as the host's \"/\" (default: the\n"
    "                     current directory)\n"
    "  --lastdrive L      the last drive letter DOS knows (C to Z, default E)\n"
    "  --fcbs N           the FCB count DOS reports (0 to 255, default 30)\n"
    "  --keys TEXT        keys queued for the guest, in order; \\r is Enter, \\n a line feed,\n"
    "                     \\t a tab, \\e Escape, \\xHH any byte, \\\\ a backslash\n"
    "  --env NAME         lets the guest read the host variable NAME through the host ROM service\n"
    "  --env NAME=VALUE   makes the guest see VALUE for NAME (HOME and USER are shown by default;\n"
    "                     no other host variable is)\n"
    "  --native           run the native builds of bridge and hostdisk instead of the .COM files\n"
    "  --screen           print the final text screen after the run\n"
    "  --trace-host FILE  write one line per host file server request to FILE\n"
    "  --codepage 437|850 the code page in which the guest sees host names (default 437)\n"
    "  -c LINE            a command line: BRIDGE, HOSTDISK or ANNEX with their arguments run the\n"
    "                     built programs; NAME.COM runs a .COM file of the host; ECHO text; EXIT\n"
    "                     and the other built-in commands\n"
    "  --help             this text\n"
    "\n"
    "Everything the guest prints goes to standard output, CR LF written as LF; so does what the\n"
    "guest writes to host file ids 1 and 2 (the redirector's -O output). The exit status is the\n"
    "return code of the last program run, 1 when a built-in command failed after it, and 2 when the\n"
    "virtual PC itself failed (the reason on standard error). A key wait with no key queued ends\n"
    "the run with status 2.\n"
    "\n"
    "The programs are taken from the build's output directories; the environment variables\n"
    "VPC_DOS_DIR (the .COM files) and VPC_NATIVE_DIR (the native modules) override them.\n";

[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "vpc: %s (see vpc --help)\n", why.c_str());
    std::exit(2);
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'e': out += '\x1b'; break;
        case '\\': out += '\\'; break;
        case 'x':
            if (i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            }
            [[fallthrough]];
        default:
            out += '\\';
            out += c;
        }
    }
    return out;
}

// Writes guest text to stdout with CR LF as LF.
struct text_out {
    bool pending_cr = false;
    void put(std::string_view s) {
        for (char c : s) {
            if (pending_cr) {
                pending_cr = false;
                if (c != '\n') std::fputc('\r', stdout);
            }
            if (c == '\r') pending_cr = true;
            else std::fputc(c, stdout);
        }
        std::fflush(stdout);
    }
    void finish() {
        if (pending_cr) std::fputc('\r', stdout);
        pending_cr = false;
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    vpc::config cfg;
    std::vector<std::string> lines;
    bool show_screen = false;
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) usage_error(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(HELP, stdout);
            return 0;
        } else if (a == "--share") {
            cfg.share = value(i);
        } else if (a == "--lastdrive") {
            std::string l = value(i);
            if (l.size() == 2 && l[1] == ':') l.pop_back();
            char c = l.size() == 1 ? char(std::toupper(static_cast<unsigned char>(l[0]))) : 0;
            if (c < 'C' || c > 'Z') usage_error("--lastdrive takes a letter from C to Z");
            cfg.lastdrive = c;
        } else if (a == "--fcbs") {
            std::string n = value(i);
            char* end = nullptr;
            long v = std::strtol(n.c_str(), &end, 10);
            if (n.empty() || *end || v < 0 || v > 255) usage_error("--fcbs takes a number from 0 to 255");
            cfg.fcbs = uint16_t(v);
        } else if (a == "--keys") {
            cfg.keys += unescape(value(i));
        } else if (a == "--env") {
            std::string e = value(i);
            if (e.empty() || e[0] == '=') usage_error("--env takes NAME or NAME=VALUE");
            cfg.env.push_back(e);
        } else if (a == "--native") {
            cfg.native = true;
        } else if (a == "--screen") {
            show_screen = true;
        } else if (a == "--trace-host") {
            cfg.trace_host = value(i);
        } else if (a == "--codepage") {
            std::string cp = value(i);
            if (cp != "437" && cp != "850") usage_error("--codepage takes 437 or 850");
            cfg.codepage = uint16_t(std::stoi(cp));
        } else if (a == "-c") {
            lines.push_back(value(i));
        } else {
            usage_error("unknown option " + a);
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(cfg.share, ec)) usage_error("--share " + cfg.share + " is not a directory");

    text_out out;
    std::unique_ptr<vpc::machine> machine;
    auto screen = [&] {
        if (show_screen && machine) std::fputs(machine->screen().c_str(), stdout);
    };
    try {
        machine = std::make_unique<vpc::machine>(cfg);
        vpc::machine& m = *machine;
        m.on_output([&](std::string_view s) { out.put(s); });
        m.on_host_output([&](int, std::string_view s) { out.put(s); });
        if (lines.empty()) {
            m.run_shell(stdin);
        } else {
            for (const std::string& l : lines) {
                m.run_line(l);
                if (m.exit_requested()) break;
            }
        }
        out.finish();
        screen();
        return m.status();
    } catch (const vpc::failure& e) {
        out.finish();
        screen();
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        out.finish();
        screen();
        std::fprintf(stderr, "vpc: %s\n", e.what());
        return 2;
    }
}
