// Running a command line as outside tools run the programs: its standard output, standard error
// and exit status, with standard input from a text.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// A word for /bin/sh, whatever characters it holds.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct command_result {
    std::string out, err;
    int status = -1; // the exit status; -1 when the command did not exit
};

// Runs `cmd` through /bin/sh with `input` on its standard input.
inline command_result run_command(const std::string& cmd, const std::string& input = "") {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "hostbridge-cmd-XXXXXX").string();
    fs::path dir = mkdtemp(tmpl.data());
    std::ofstream(dir / "in", std::ios::binary) << input;
    std::string line =
        cmd + " <" + shell_quote((dir / "in").string()) + " 2>" + shell_quote((dir / "err").string());
    command_result r;
    FILE* p = popen(line.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::stringstream e;
    e << std::ifstream(dir / "err", std::ios::binary).rdbuf();
    r.err = e.str();
    fs::remove_all(dir);
    return r;
}

} // namespace test_support
