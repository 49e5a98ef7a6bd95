// hostdisk and ANNEX driven as a user drives them: command lines in the virtual PC, the whole
// output and the exit code of every line compared, in the emulated and the native build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/builds.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;

// ---- the texts the programs print ----

const std::string HOSTDISK_USAGE = "usage: hostdisk d:[-][path-prefix]\n"
                                   "      Use hostdisk to select a DOS drive letter\n"
                                   "      through which you can access the Unix file system.\n"
                                   "\n"
                                   "e.g., hostdisk d:    will make drive d: a networked drive\n"
                                   "      hostdisk d:\\usr\\bin  will make d: a networked drive and\n"
                                   "                     will set the path-prefix for d: to '\\usr\\bin'\n"
                                   "      hostdisk d:\\   will make d: a networked drive and will\n"
                                   "                     eliminate the path-prefix for d:\n"
                                   "      hostdisk d:-   will restore drive d: as a normal drive\n"
                                   "      hostdisk +r    will enable the redirector (default)\n"
                                   "      hostdisk -r    will disable the redirector\n"
                                   "      hostdisk       will show the redirector status and\n"
                                   "                     will list all networked drives\n"
                                   "      hostdisk -hpc  will set the hostname to 'pc'\n"
                                   "      hostdisk -h    will clear the hostname\n"
                                   "      hostdisk d:=$ENV will make drive d: a networked drive and\n"
                                   "                     will set the current directory for d: to\n"
                                   "                     the value of the $ENV Unix environment variable\n"
                                   "\n";

const std::string ANNEX_USAGE =
    "usage: annex d:[-][path-prefix]\n"
    "e.g.,  annex d:            will make drive d: a network drive\n"
    "       annex d:\\usr\\bin  will make d: a network drive and\n"
    "                            will set the path-prefix for d: to '\\usr\\bin'\n"
    "       annex d:\\          will make d: a Unix drive and will \n"
    "                            eliminate the path-prefix for d:\n"
    "       annex d:-           will restore drive d: as a normal drive\n"
    "       annex +r            will enable the redirector (default)\n"
    "       annex -r            will disable the redirector\n"
    "       annex               will show the redirector status and\n"
    "                            will list all ANNEXed drives\n"
    "\n";

std::string help_on(const std::string& prog) { return "For help on " + prog + ", type " + prog + " HELP\n"; }

std::string disabled(const std::string& prog) {
    return "The Redirector is currently disabled: \nUse '" + prog + " +r' to enable the Redirector.\n";
}

std::string not_installed(const std::string& prog) {
    return "The Redirector has not been installed\nRun the BRIDGE program before " + prog + "\n";
}

std::string unknown_switch(const std::string& text, const std::string& prog) {
    return "Unknown switch: " + text + "\nFor help with " + prog + ", type " + prog + " HELP\n";
}

std::string versions(const std::string& prog, const std::string& bridge_part) {
    return "Host file system bridge utility.\n" + prog + " version 1.03, " + bridge_part +
           "@(#) HOSTDISK 880513 hostbridge\n";
}

const std::string NO_BRIDGE_VERSION = "Unable to obtain BRIDGE version\n";
const std::string GUEST_NODE = "Hostname is 'Guest_Node'\n";
const std::string REDIRECTED = "Redirected drives:\n";
const std::string ANNEXED = "Annexed drives:\n";

std::string missing(const std::string& map) { return "Warning: " + map + " doesn't exist yet\n"; }

// The status report after drive words, in hostdisk mode, with one listed drive.
std::string report_one(const std::string& drive_line) {
    return GUEST_NODE + REDIRECTED + "\tDrive " + drive_line + "\n" + help_on("HOSTDISK");
}

// A host value long enough that a short path after it no longer fits the 81-character buffers.
const std::string LONG_VALUE = "/" + std::string(69, 'v');

// ---- the machine ----

// The host directory the file server exports: usr/bin and home/dos/src exist, nothing else.
struct share_dir {
    fs::path root;
    share_dir() {
        root = fs::temp_directory_path() /
               ("hostdisk-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::remove_all(root);
        fs::create_directories(root / "usr" / "bin");
        fs::create_directories(root / "home" / "dos" / "src");
    }
    ~share_dir() { fs::remove_all(root); }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

vpc::config make_config(bool native, char lastdrive, const share_dir& share,
                        vpc::dos_version dos = vpc::dos_version::v330) {
    vpc::config cfg;
    cfg.native = native;
    cfg.dos = dos;
    cfg.lastdrive = lastdrive;
    cfg.share = share.root.string();
    cfg.env = {"HOME=/home/dos", "USER=guest", "LONG=" + LONG_VALUE};
    return cfg;
}

// Whether this DOS model routes a network drive's directory calls to the redirector: with bridge
// and D: mapped to the share's root, D:\USR can be entered and D:\NOSUCH cannot. The drive words'
// root check and '=' directory change are only meaningful end to end when it does.
bool dos_routes_net_drives(bool native) {
    static std::map<bool, bool> known;
    auto it = known.find(native);
    if (it != known.end()) return it->second;
    bool routes = false;
    try {
        share_dir share;
        vpc::machine m(make_config(native, 'E', share));
        if (m.run_line("BRIDGE") == 0 && m.run_line("HOSTDISK d:") == 0) {
            auto chdir = [&](const char* path) {
                m.write_asciiz(vpc::SHELL_PSP, vpc::SHELL_BUF, path);
                vpc::regs r{};
                r.ax = 0x3B00;
                r.ds = vpc::SHELL_PSP;
                r.dx = vpc::SHELL_BUF;
                m.interrupt(0x21, r);
                return (r.flags & 1) == 0;
            };
            routes = chdir("D:\\USR") && !chdir("D:\\NOSUCH");
        }
    } catch (const std::exception&) {
        routes = false;
    }
    known[native] = routes;
    return routes;
}

const char* const NEEDS_ROUTING =
    "the DOS model does not yet route a network drive's find-first and change-directory calls "
    "to the redirector";

// One virtual PC with bridge installed or not; output() is what came after the installation.
struct session {
    share_dir share;
    vpc::machine m;
    size_t mark = 0;
    session(bool native, char lastdrive, bool bridge, vpc::dos_version dos = vpc::dos_version::v330)
        : m(make_config(native, lastdrive, share, dos)) {
        if (bridge) {
            int rc = m.run_line("BRIDGE");
            EXPECT_EQ(rc, 0) << m.output();
        }
        mark = m.output().size();
    }
    std::string output() const { return m.output().substr(mark); }
    uint16_t cds_flags(char drive) {
        return m.rd16(vpc::DOS_SEG, m.dos().cds(uint8_t(drive - 'A')) + vpc::CDS_FLAGS);
    }
};

// ---- the table of command lines ----

struct line_rc {
    std::string line;
    int rc;
};

struct ucase {
    const char* name;
    bool bridge; // BRIDGE runs first
    char lastdrive;
    bool routing;               // needs the DOS model to route network drives to bridge
    std::vector<line_rc> lines; // run in order; each line's exit code is checked
    std::string expected;       // everything the lines printed together
};

void PrintTo(const ucase& c, std::ostream* os) { *os << c.name; }

std::string nine_drive_words() {
    std::string words;
    for (char d = 'f'; d <= 'n'; d++) words += std::string(" ") + d + ":\\x-";
    return words;
}

std::string eight_missing() {
    std::string text;
    for (char d = 'f'; d <= 'm'; d++) text += missing(std::string(1, d) + ":\\x");
    return text;
}

const std::vector<ucase> cases = {
    // ---- without bridge ----
    {"NoWordsDisabled", false, 'E', false, {{"HOSTDISK", 0}}, disabled("HOSTDISK") + help_on("HOSTDISK")},
    {"AnnexNoWords", false, 'E', false, {{"ANNEX", 0}}, disabled("ANNEX") + help_on("ANNEX")},
    {"HelpWord", false, 'E', false, {{"HOSTDISK help", 0}}, HOSTDISK_USAGE},
    {"HelpWordCapitals", false, 'E', false, {{"HOSTDISK HELP", 0}}, HOSTDISK_USAGE},
    {"HelpStopsTheWords", false, 'E', false, {{"HOSTDISK help -v", 0}}, HOSTDISK_USAGE},
    {"QuestionSwitch", false, 'E', false, {{"HOSTDISK -?", 0}}, HOSTDISK_USAGE},
    {"AnnexHelp", false, 'E', false, {{"ANNEX help", 0}}, ANNEX_USAGE},
    {"AnnexQuestionSwitch", false, 'E', false, {{"ANNEX +?", 0}}, ANNEX_USAGE},
    {"MixedCaseHelpIsADriveWord", false, 'Z', false, {{"HOSTDISK Help", 1}}, not_installed("HOSTDISK")},
    {"UnknownSwitchGoesOn",
     false,
     'E',
     false,
     {{"HOSTDISK +x -r", 0}},
     unknown_switch("x", "HOSTDISK") + "BRIDGE is disabled\n"},
    {"LoneMinus", false, 'E', false, {{"HOSTDISK -", 0}}, unknown_switch("", "HOSTDISK")},
    {"AnnexUnknownSwitch", false, 'E', false, {{"ANNEX +xyz", 0}}, unknown_switch("xyz", "ANNEX")},
    {"TabSeparatesWords",
     false,
     'E',
     false,
     {{"HOSTDISK +q\t+R", 0}},
     unknown_switch("q", "HOSTDISK") + "BRIDGE is enabled\n"},
    {"EnableWithoutBridge", false, 'E', false, {{"HOSTDISK +r", 0}}, "BRIDGE is enabled\n"},
    {"DisableWithoutBridge", false, 'E', false, {{"HOSTDISK -R", 0}}, "BRIDGE is disabled\n"},
    {"VersionWithoutBridge",
     false,
     'E',
     false,
     {{"HOSTDISK -v", 0}},
     versions("HOSTDISK", NO_BRIDGE_VERSION)},
    {"VersionCapitalLetter",
     false,
     'E',
     false,
     {{"HOSTDISK -V", 0}},
     versions("HOSTDISK", NO_BRIDGE_VERSION)},
    {"VersionPlusSign", false, 'E', false, {{"HOSTDISK +v", 0}}, versions("HOSTDISK", NO_BRIDGE_VERSION)},
    {"AnnexVersion", false, 'E', false, {{"ANNEX -v", 0}}, versions("ANNEX", NO_BRIDGE_VERSION)},
    {"SwitchZAccepted", false, 'E', false, {{"HOSTDISK -z +Z", 0}}, ""},
    {"UnknownCommandEnds", false, 'E', false, {{"HOSTDISK #x -v", 1}}, "Unknown command: #x\n"},
    {"DriveBeyondLastdrive",
     false,
     'E',
     false,
     {{"HOSTDISK z:", 1}},
     "Can't use Z:\nValid drive letters are from A: to E:\n"},
    {"DriveWordWithoutBridge", false, 'E', false, {{"HOSTDISK d:", 1}}, not_installed("HOSTDISK")},
    {"AnnexDriveWordWithoutBridge", false, 'E', false, {{"ANNEX d:", 1}}, not_installed("ANNEX")},
    {"StatusSwitchWithoutBridge", false, 'E', false, {{"HOSTDISK -s -v", 1}}, not_installed("HOSTDISK")},
    {"MachineNameSetAndCleared",
     false,
     'E',
     false,
     {{"HOSTDISK -hpc", 0}, {"HOSTDISK -h", 0}},
     disabled("HOSTDISK") + "Hostname is 'pc'\n" + help_on("HOSTDISK") + disabled("HOSTDISK") +
         help_on("HOSTDISK")},
    {"MachineNameKeepsCase",
     false,
     'E',
     false,
     {{"HOSTDISK -HMyPc", 0}, {"HOSTDISK", 0}},
     disabled("HOSTDISK") + "Hostname is 'MyPc'\n" + help_on("HOSTDISK") + disabled("HOSTDISK") +
         "Hostname is 'MyPc'\n" + help_on("HOSTDISK")},

    // ---- with bridge ----
    {"NoWordsEnabled", true, 'E', false, {{"HOSTDISK", 0}}, help_on("HOSTDISK")},
    {"VersionWithBridge",
     true,
     'E',
     false,
     {{"HOSTDISK -V", 0}},
     versions("HOSTDISK", "BRIDGE version 1.12\n")},
    {"DriveThenHelp", true, 'E', false, {{"HOSTDISK d: help", 0}}, HOSTDISK_USAGE + report_one("D:\\")},
    {"AnnexDriveThenHelp", true, 'E', false, {{"ANNEX d: help", 0}}, ANNEX_USAGE},
    {"PlusAfterDriveIsIgnored",
     true,
     'E',
     false,
     {{"HOSTDISK -r", 0}, {"HOSTDISK d:+r", 0}},
     "BRIDGE is disabled\n" + disabled("HOSTDISK") + report_one("D:\\")},
    {"EnableAgain",
     true,
     'E',
     false,
     {{"HOSTDISK -r", 0}, {"HOSTDISK +r", 0}, {"HOSTDISK", 0}},
     "BRIDGE is disabled\nBRIDGE is enabled\n" + help_on("HOSTDISK")},
    {"PrefixWithoutColon", true, 'E', false, {{"HOSTDISK dfoo", 1}}, "Syntax error 'dfoo'\n"},
    {"MixedCaseHelpSyntaxError", true, 'Z', false, {{"HOSTDISK Help", 1}}, "Syntax error 'help'\n"},
    {"MixedCaseHelpBeyondLastdrive",
     true,
     'E',
     false,
     {{"HOSTDISK Help", 1}},
     "Can't use H:\nValid drive letters are from A: to E:\n"},
    {"DriveBeyondLastdriveWithBridge",
     true,
     'E',
     false,
     {{"HOSTDISK d: z:", 1}},
     "Can't use Z:\nValid drive letters are from A: to E:\n" + GUEST_NODE + REDIRECTED + "\tDrive D:\\\n" +
         help_on("HOSTDISK")},
    {"LocalDriveInUse",
     true,
     'E',
     false,
     {{"HOSTDISK c:", 0}},
     "Warning: drive 'C:' is in use\n" + report_one("C:\\")},
    {"RestoredDriveKeepsPrefix",
     true,
     'E',
     false,
     {{"HOSTDISK d:\\usr-", 0}, {"HOSTDISK d:", 0}},
     missing("d:\\usr") + GUEST_NODE + help_on("HOSTDISK") + report_one("D:\\ ==> '\\usr'")},
    {"StatusReportExample",
     true,
     'E',
     false,
     {{"HOSTDISK d:\\usr\\bin-", 0}, {"HOSTDISK d:", 0}},
     missing("d:\\usr\\bin") + GUEST_NODE + help_on("HOSTDISK") +
         "Hostname is 'Guest_Node'\nRedirected drives:\n\tDrive D:\\ ==> '\\usr\\bin'\n"
         "For help on HOSTDISK, type HOSTDISK HELP\n"},
    {"RootPrefixRemovesPrefix",
     true,
     'E',
     false,
     {{"HOSTDISK d:\\usr-", 0}, {"HOSTDISK d:\\-", 0}, {"HOSTDISK d:", 0}},
     missing("d:\\usr") + GUEST_NODE + help_on("HOSTDISK") + missing("d:\\") + GUEST_NODE +
         help_on("HOSTDISK") + report_one("D:\\")},
    {"PrefixFoldedToLowerCase",
     true,
     'E',
     false,
     {{"HOSTDISK d:\\Usr\\Bin-", 0}, {"HOSTDISK d:", 0}},
     missing("d:\\Usr\\Bin") + GUEST_NODE + help_on("HOSTDISK") + report_one("D:\\ ==> '\\usr\\bin'")},
    {"RelativePrefixGetsBackslash",
     true,
     'E',
     false,
     {{"HOSTDISK d:usr-", 0}, {"HOSTDISK d:", 0}},
     missing("d:\\usr") + GUEST_NODE + help_on("HOSTDISK") + report_one("D:\\ ==> '\\usr'")},
    {"SlashPrefixKept",
     true,
     'E',
     false,
     {{"HOSTDISK d:/usr/Bin-", 0}, {"HOSTDISK d:", 0}},
     missing("d:/usr/Bin") + GUEST_NODE + help_on("HOSTDISK") + report_one("D:\\ ==> '/usr/bin'")},
    {"TildePrefixKept",
     true,
     'E',
     false,
     {{"HOSTDISK d:~-", 0}, {"HOSTDISK d:", 0}},
     missing("d:~") + GUEST_NODE + help_on("HOSTDISK") + report_one("D:\\ ==> '~'")},
    {"HostVariableInPrefix",
     true,
     'E',
     false,
     {{"HOSTDISK d:$HOME/Src-", 0}, {"HOSTDISK d:", 0}},
     missing("d:$HOME/Src") + GUEST_NODE + help_on("HOSTDISK") + report_one("D:\\ ==> '/home/dos/src'")},
    {"HostVariablesInLaterComponents",
     true,
     'E',
     false,
     {{"HOSTDISK d:\\X\\$USER\\$HOME-", 0}, {"HOSTDISK d:", 0}},
     missing("d:\\X\\$USER\\$HOME") + GUEST_NODE + help_on("HOSTDISK") +
         report_one("D:\\ ==> '\\x\\guest\\/home/dos'")},
    {"DollarInsideComponent",
     true,
     'E',
     false,
     {{"HOSTDISK d:\\A$HOME-", 0}, {"HOSTDISK d:", 0}},
     missing("d:\\A$HOME") + GUEST_NODE + help_on("HOSTDISK") + report_one("D:\\ ==> '\\a$home'")},
    {"DoubleDollar",
     true,
     'E',
     false,
     {{"HOSTDISK d:\\$$X-", 0}, {"HOSTDISK d:", 0}},
     missing("d:\\$$X") + GUEST_NODE + help_on("HOSTDISK") + report_one("D:\\ ==> '\\$x'")},
    {"UnknownHostVariable",
     true,
     'E',
     false,
     {{"HOSTDISK d:$NOPE/x", 0}},
     "Warning: couldn't translate environment variable '$NOPE'\n" + report_one("D:\\")},
    {"SecondVariableAfterFailure",
     true,
     'E',
     false,
     {{"HOSTDISK d:$NOPE/$ALSO", 0}},
     "Warning: couldn't translate environment variable '$NOPE'\n" + report_one("D:\\")},
    {"UnknownVariableKeepsEarlierPrefix",
     true,
     'E',
     false,
     {{"HOSTDISK d:\\usr-", 0}, {"HOSTDISK d:$NOPE", 0}},
     missing("d:\\usr") + GUEST_NODE + help_on("HOSTDISK") +
         "Warning: couldn't translate environment variable '$NOPE'\n" + report_one("D:\\ ==> '\\usr'")},
    {"UnknownVariableForDirectory",
     true,
     'E',
     false,
     {{"HOSTDISK d:=$NOPE", 0}},
     "Warning: couldn't translate environment variable '$NOPE'\n" + report_one("D:\\")},
    {"NineDrivesEightSlots",
     true,
     'Z',
     false,
     {{"HOSTDISK" + nine_drive_words(), 1}, {"HOSTDISK f:\\y-", 0}},
     eight_missing() + "Too many networked drives\n" + GUEST_NODE + help_on("HOSTDISK") + missing("f:\\y") +
         GUEST_NODE + help_on("HOSTDISK")},
    {"AnnexNineDrives",
     true,
     'Z',
     false,
     {{"ANNEX" + nine_drive_words(), 1}},
     eight_missing() + "Too many annexed drives.  Couldn't annex n:\\x.\n"},
    {"AnnexDriveWordPrintsNothing",
     true,
     'E',
     false,
     {{"ANNEX d:", 0}, {"ANNEX", 0}},
     GUEST_NODE + ANNEXED + "\tDrive D:\n" + help_on("ANNEX")},
    {"AnnexDriveWordWithStatus",
     true,
     'E',
     false,
     {{"ANNEX d: -s", 0}},
     GUEST_NODE + ANNEXED + "\tDrive D:\n" + help_on("ANNEX")},
    {"AnnexPrefixShown",
     true,
     'E',
     false,
     {{"ANNEX d:\\usr-", 0}, {"ANNEX d: -s", 0}},
     missing("d:\\usr") + GUEST_NODE + ANNEXED + "\tDrive D: ==> '\\usr'\n" + help_on("ANNEX")},
    {"MachineNameLeftAlone",
     true,
     'E',
     false,
     {{"HOSTDISK -hpc", 0}, {"HOSTDISK d:", 0}},
     "Hostname is 'pc'\n" + help_on("HOSTDISK") + "Hostname is 'pc'\n" + REDIRECTED + "\tDrive D:\\\n" +
         help_on("HOSTDISK")},
    {"DriveWordsSetTheDefaultName",
     true,
     'E',
     false,
     {{"HOSTDISK d:-", 0}, {"HOSTDISK -h", 0}, {"ANNEX e:", 0}, {"HOSTDISK", 0}},
     GUEST_NODE + help_on("HOSTDISK") + help_on("HOSTDISK") + report_one("E:\\")},
    {"TranslatedPrefixTooLong",
     true,
     'E',
     false,
     {{"HOSTDISK d:$LONG/abcdefghijk", 1}, {"HOSTDISK", 0}},
     "Path too long: d:$LONG/abcdefghijk\n" + REDIRECTED + "\tDrive D:\\\n" + help_on("HOSTDISK")},
    {"TranslatedDirectoryTooLong",
     true,
     'E',
     false,
     {{"HOSTDISK d:=$LONG/abcdefghijk", 1}},
     "Path too long: d:$LONG/abcdefghijk\n"},
    {"LongPrefixFits",
     true,
     'E',
     false,
     {{"HOSTDISK d:\\" + std::string(76, 'p') + "-", 0}, {"HOSTDISK d:", 0}},
     missing("d:\\" + std::string(76, 'p')) + GUEST_NODE + help_on("HOSTDISK") +
         report_one("D:\\ ==> '\\" + std::string(76, 'p') + "'")},
    {"TailOf81Characters",
     false,
     'E',
     false,
     {{"HOSTDISK" + std::string(79, ' ') + "+x", 0}},
     unknown_switch("x", "HOSTDISK")},
    // A longer one is refused rather than cut: a word cut short could map a drive elsewhere.
    {"TailLongerThan81CharactersRefused",
     false,
     'E',
     false,
     {{"HOSTDISK" + std::string(79, ' ') + "+xyz", 1}},
     "Path too long: " + std::string(79, ' ') + "+x\n"},

    // ---- with bridge, once DOS routes the drive's calls to it ----
    {"MappedHostDirectory",
     true,
     'E',
     true,
     {{"HOSTDISK d:\\usr\\bin", 0}},
     report_one("D:\\ ==> '\\usr\\bin'")},
    {"MissingHostDirectory",
     true,
     'E',
     true,
     {{"HOSTDISK d:\\nothere", 0}},
     missing("d:\\nothere") + report_one("D:\\ ==> '\\nothere'")},
    {"RootPrefixRemovesPrefixOnline",
     true,
     'E',
     true,
     {{"HOSTDISK d:\\usr", 0}, {"HOSTDISK d:\\", 0}},
     report_one("D:\\ ==> '\\usr'") + report_one("D:\\")},
    {"RelativePrefixOnline", true, 'E', true, {{"HOSTDISK d:usr", 0}}, report_one("D:\\ ==> '\\usr'")},
    {"HostVariableInPrefixOnline",
     true,
     'E',
     true,
     {{"HOSTDISK d:$HOME/src", 0}},
     report_one("D:\\ ==> '/home/dos/src'")},
    {"CurrentDirectoryFromHostVariable",
     true,
     'E',
     true,
     {{"HOSTDISK d:=$HOME", 0}},
     report_one("D:\\HOME\\DOS")},
    {"MissingCurrentDirectory",
     true,
     'E',
     true,
     {{"HOSTDISK d:=$HOME/none", 0}},
     "Warning: couldn't set current directory 'd:/home/dos/none'\n" + report_one("D:\\")},
    {"AnnexShowsOnlyTheDrive",
     true,
     'E',
     true,
     {{"ANNEX d:=$HOME -s", 0}},
     GUEST_NODE + ANNEXED + "\tDrive D:\n" + help_on("ANNEX")},
    {"NineDrivesOnline",
     true,
     'Z',
     true,
     {{"HOSTDISK f:\\usr g:\\usr h:\\usr i:\\usr j:\\usr k:\\usr l:\\usr m:\\usr n:\\usr", 1}},
     "Too many networked drives\n" + GUEST_NODE + REDIRECTED +
         "\tDrive F:\\ ==> '\\usr'\n\tDrive G:\\ ==> '\\usr'\n\tDrive H:\\ ==> '\\usr'\n"
         "\tDrive I:\\ ==> '\\usr'\n\tDrive J:\\ ==> '\\usr'\n\tDrive K:\\ ==> '\\usr'\n"
         "\tDrive L:\\ ==> '\\usr'\n\tDrive M:\\ ==> '\\usr'\n\tDrive N:\\\n" +
         help_on("HOSTDISK")},
};

std::string build_name(bool native) { return native ? "Native" : "Emulated"; }

class command_lines : public ::testing::TestWithParam<std::tuple<ucase, bool>> {};

TEST_P(command_lines, print_and_exit_as_expected) {
    const ucase& c = std::get<0>(GetParam());
    bool native = std::get<1>(GetParam());
    if (c.routing && !dos_routes_net_drives(native)) GTEST_SKIP() << NEEDS_ROUTING;
    session s(native, c.lastdrive, c.bridge);
    for (const line_rc& l : c.lines) EXPECT_EQ(s.m.run_line(l.line), l.rc) << l.line << "\n" << s.output();
    EXPECT_EQ(s.output(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(hostdisk, command_lines,
                         ::testing::Combine(::testing::ValuesIn(cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<command_lines::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    build_name(std::get<1>(info.param));
                         });

// ---- the root check and the directory change against scripted DOS answers ----
// DOS's find first (AH=4Eh) and change directory (AH=3Bh) answer as each case says and record
// what they were asked, whatever the DOS model would do with a network drive.

struct dos_answers {
    const char* name;
    uint16_t find_error; // 0: found, with find_attr
    uint8_t find_attr;
    uint16_t chdir_error;
    std::string words;
    std::vector<std::string> calls; // what hostdisk asked DOS, in order
    std::string first_lines;        // the output before the status report
    std::string drive_line;
};

void PrintTo(const dos_answers& c, std::ostream* os) { *os << c.name; }

const std::vector<dos_answers> answer_cases = {
    {"RootEnteredCountsAsDirectory",
     18,
     0,
     0,
     " d:\\usr",
     {"find d:\\ 37", "chdir d:\\"},
     "",
     "D:\\ ==> '\\usr'"},
    {"RootNeitherFoundNorEntered",
     18,
     0,
     3,
     " d:\\usr",
     {"find d:\\ 37", "chdir d:\\"},
     "Warning: d:\\usr doesn't exist yet\n",
     "D:\\ ==> '\\usr'"},
    {"RootFoundAsDirectory", 0, 0x10, 3, " d:/Usr", {"find d:\\ 37"}, "", "D:\\ ==> '/usr'"},
    {"RootFoundAsFile",
     0,
     0x20,
     0,
     " d:\\Usr\\Lib",
     {"find d:\\ 37"},
     "Warning: drive d: (\\Usr\\Lib) is not a directory\n",
     "D:\\ ==> '\\usr\\lib'"},
    {"DirectoryFromHostVariable", 18, 0, 0, " d:=$HOME/Src", {"chdir d:/home/dos/src"}, "", "D:\\"},
    {"DirectoryRefused",
     18,
     0,
     3,
     " d:=\\A\\$USER",
     {"chdir d:\\a\\guest"},
     "Warning: couldn't set current directory 'd:\\a\\guest'\n",
     "D:\\"},
    {"PrefixAndDirectory",
     18,
     0,
     0,
     " d:\\usr=$HOME",
     {"find d:\\ 37", "chdir d:\\", "chdir d:/home/dos"},
     "",
     "D:\\ ==> '\\usr'"},
    {"NoVariableNoDirectoryChange",
     18,
     0,
     0,
     " d:=$NOPE",
     {},
     "Warning: couldn't translate environment variable '$NOPE'\n",
     "D:\\"},
};

class dos_answer_cases : public ::testing::TestWithParam<std::tuple<dos_answers, bool>> {};

TEST_P(dos_answer_cases, warn_as_dos_answers) {
    const dos_answers& c = std::get<0>(GetParam());
    session s(std::get<1>(GetParam()), 'E', true);
    std::vector<std::string> calls;
    vpc::machine& m = s.m;
    m.dos().set_int21(0x4E, [&](vpc::dos_call& call) {
        char attr[8];
        std::snprintf(attr, sizeof attr, "%x", call.r.cx);
        calls.push_back("find " + m.read_asciiz(call.r.ds, call.r.dx) + " " + attr);
        if (c.find_error != 0) return call.fail(c.find_error);
        uint32_t dta = m.dos().dta();
        m.wr8(uint16_t(dta >> 16), uint16_t(dta + 0x15), c.find_attr);
        call.ok();
    });
    m.dos().set_int21(0x3B, [&](vpc::dos_call& call) {
        calls.push_back("chdir " + m.read_asciiz(call.r.ds, call.r.dx));
        if (c.chdir_error != 0) return call.fail(c.chdir_error);
        call.ok();
    });
    EXPECT_EQ(m.run_program("HOSTDISK", c.words), 0);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(s.output(), c.first_lines + report_one(c.drive_line));
}

INSTANTIATE_TEST_SUITE_P(hostdisk, dos_answer_cases,
                         ::testing::Combine(::testing::ValuesIn(answer_cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<dos_answer_cases::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    build_name(std::get<1>(info.param));
                         });

// ---- what the drive words leave in DOS's memory ----

// On DOS 3.30's 81-byte drive table entries and on DOS 5.0's 88-byte ones.
class drive_table : public ::testing::TestWithParam<test_support::build> {
protected:
    session open(char lastdrive, bool bridge) {
        return session(GetParam().native, lastdrive, bridge, GetParam().dos);
    }
};

INSTANTIATE_TEST_SUITE_P(hostdisk, drive_table, test_support::all_builds(),
                         [](const ::testing::TestParamInfo<test_support::build>& info) {
                             return build_name(info.param.native) + (info.param.dos5() ? "_dos5" : "");
                         });

TEST_P(drive_table, make_and_restore_write_the_entry) {
    session s = open('E', true);
    uint16_t e = s.m.dos().cds(3);
    // Leftovers of some earlier owner of D:, which both directions overwrite.
    s.m.write_asciiz(vpc::DOS_SEG, e, "Q:\\OLD\\PATH");
    s.m.wr16(vpc::DOS_SEG, e + vpc::CDS_FLAGS, 0x4000);
    s.m.wr32(vpc::DOS_SEG, e + vpc::CDS_NETID, 0x11112222);
    s.m.wr16(vpc::DOS_SEG, e + vpc::CDS_ENDPTR, 7);
    s.m.wr32(vpc::DOS_SEG, e + vpc::CDS_DPB, 0x12345678);

    ASSERT_EQ(s.m.run_line("HOSTDISK d:"), 0) << s.output();
    EXPECT_EQ(s.m.rd16(vpc::DOS_SEG, e + vpc::CDS_FLAGS), 0xC000);
    EXPECT_EQ(s.m.read_asciiz(vpc::DOS_SEG, e), "D:\\");
    EXPECT_EQ(s.m.read_asciiz(vpc::DOS_SEG, e + 4), "LD\\PATH"); // beyond the root: as it was
    EXPECT_EQ(s.m.rd16(vpc::DOS_SEG, e + vpc::CDS_ENDPTR), 2);
    EXPECT_EQ(s.m.rd32(vpc::DOS_SEG, e + vpc::CDS_NETID), 0u);
    EXPECT_EQ(s.m.rd32(vpc::DOS_SEG, e + vpc::CDS_DPB), 0x12345678u);

    s.m.wr32(vpc::DOS_SEG, e + vpc::CDS_NETID, 0x33334444);
    ASSERT_EQ(s.m.run_line("HOSTDISK d:-"), 0) << s.output();
    EXPECT_EQ(s.m.rd16(vpc::DOS_SEG, e + vpc::CDS_FLAGS), 0);
    EXPECT_EQ(s.m.read_asciiz(vpc::DOS_SEG, e), "D:\\");
    EXPECT_EQ(s.m.rd16(vpc::DOS_SEG, e + vpc::CDS_ENDPTR), 2);
    EXPECT_EQ(s.m.rd32(vpc::DOS_SEG, e + vpc::CDS_NETID), 0u);
    EXPECT_EQ(s.m.rd32(vpc::DOS_SEG, e + vpc::CDS_DPB), 0x12345678u);
    EXPECT_EQ(s.m.dos().machine_name(), "Guest_Node");
}

TEST_P(drive_table, refused_words_leave_the_table_as_they_found_it) {
    // Without bridge, and beyond LASTDRIVE, nothing is written; a syntax error comes after the
    // entry was written.
    {
        session s = open('E', false);
        uint16_t before = s.cds_flags('D');
        EXPECT_EQ(s.m.run_line("HOSTDISK d:"), 1);
        EXPECT_EQ(s.cds_flags('D'), before);
        EXPECT_EQ(s.m.dos().machine_name(), "");
    }
    {
        session s = open('E', true);
        EXPECT_EQ(s.m.run_line("HOSTDISK e: f:"), 1);
        EXPECT_EQ(s.cds_flags('E'), 0xC000);
        EXPECT_EQ(s.m.dos().machine_name(), "Guest_Node");
        EXPECT_EQ(s.m.run_line("HOSTDISK dfoo"), 1);
        EXPECT_EQ(s.cds_flags('D'), 0xC000);
        EXPECT_EQ(s.m.run_line("HOSTDISK c:\\usr-"), 0);
        EXPECT_EQ(s.cds_flags('C'), 0); // a local disk restored is no longer what it was
    }
}

TEST_P(drive_table, no_words_touch_nothing) {
    session s = open('E', true);
    std::vector<uint8_t> before(s.m.mem() + vpc::machine::linear(vpc::DOS_SEG, 0),
                                s.m.mem() + vpc::machine::linear(vpc::DOS_SEG, vpc::DOS_FREE));
    EXPECT_EQ(s.m.run_line("HOSTDISK"), 0);
    EXPECT_EQ(s.m.run_line("HOSTDISK -l -v +x"), 0);
    std::vector<uint8_t> after(s.m.mem() + vpc::machine::linear(vpc::DOS_SEG, 0),
                               s.m.mem() + vpc::machine::linear(vpc::DOS_SEG, vpc::DOS_FREE));
    // Only the kernel's bookkeeping of the programs that ran may differ: not the drive table.
    EXPECT_TRUE(std::equal(before.begin() + s.m.dos().layout().cds,
                           before.begin() + s.m.dos().layout().cds + 5 * s.m.dos().layout().cds_size,
                           after.begin() + s.m.dos().layout().cds));
    EXPECT_EQ(s.m.dos().machine_name(), "");
}

// ---- the drive-table dump ----

TEST_P(drive_table, dump_prints_every_entry_up_to_lastdrive) {
    session s = open('E', false);
    auto entry = [&](uint8_t drive, const char* path, uint16_t flags, uint32_t dpb, uint32_t netid,
                     uint16_t endptr) {
        uint16_t e = s.m.dos().cds(drive);
        for (uint16_t i = 0; i < s.m.dos().layout().cds_size; i++) s.m.wr8(vpc::DOS_SEG, e + i, 0);
        s.m.write_asciiz(vpc::DOS_SEG, e, path);
        s.m.wr16(vpc::DOS_SEG, e + vpc::CDS_FLAGS, flags);
        s.m.wr32(vpc::DOS_SEG, e + vpc::CDS_DPB, dpb);
        s.m.wr32(vpc::DOS_SEG, e + vpc::CDS_NETID, netid);
        s.m.wr16(vpc::DOS_SEG, e + vpc::CDS_ENDPTR, endptr);
    };
    entry(0, "A:\\", 0x5000, 0x00701234, 0, 2);
    entry(1, "", 0, 0, 0, 0);
    entry(2, "C:\\DOS\\BIN", 0x7000, 0xF0000010, 0, 2);
    entry(3, "D:\\", 0xC000, 0, 0xABCD0001, 2);
    entry(4, "E:\\", 0xF0FF, 0, 0, 0x1F);
    EXPECT_EQ(s.m.run_line("HOSTDISK -l"), 0);
    EXPECT_EQ(s.output(),
              "CDS DUMP\n"
              "[00] Entry: 'A:\\' [inuse]  [local]  dpb=00701234  endptr=0002 \n"
              "[01] Entry: ''\n"
              "[02] Entry: 'C:\\DOS\\BIN' [inuse]  [spliced]  [local]  dpb=f0000010  endptr=0002 \n"
              "[03] Entry: 'D:\\' [net]  [inuse]  netid=abcd0001  endptr=0002 \n"
              "[04] Entry: 'E:\\' [net]  [inuse]  [spliced]  [local]  endptr=001f \n");
}

TEST_P(drive_table, dump_stops_at_twenty_six_entries) {
    session s = open('Z', false);
    // A table that claims more entries than there are drive letters.
    s.m.wr8(vpc::DOS_SEG, vpc::DOS_LOL + vpc::LOL_LASTDRIVE, 30);
    EXPECT_EQ(s.m.run_line("HOSTDISK -L"), 0);
    std::string out = s.output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 27) << out;
    EXPECT_EQ(out.rfind("\n[25] "), out.rfind('\n', out.size() - 2)) << out;
}

// DOS loads a program over whatever the memory held before; nothing may depend on it being zero.
TEST_P(drive_table, runs_over_memory_left_dirty) {
    session s = open('E', false);
    uint32_t from = vpc::machine::linear(s.m.dos().free_seg(), 0);
    for (uint32_t a = from; a < from + 0x10000; a++) s.m.mem()[a] = 0xFF;
    EXPECT_EQ(s.m.run_line("HOSTDISK"), 0);
    EXPECT_EQ(s.output(), disabled("HOSTDISK") + help_on("HOSTDISK"));
}

// A word of 81 characters (a command tail that does not start with a blank): the mapping string
// with its added backslash would need 82, and a cut prefix would name another directory.
TEST_P(drive_table, mapping_string_too_long_is_refused) {
    session s = open('E', true);
    std::string word = "d:" + std::string(79, 'p');
    EXPECT_EQ(s.m.run_program("HOSTDISK", word), 1);
    EXPECT_EQ(s.m.run_line("HOSTDISK"), 0);
    EXPECT_EQ(s.output(),
              "Path too long: " + word + "\n" + REDIRECTED + "\tDrive D:\\\n" + help_on("HOSTDISK"));
}

// The trace switch: bridge prints its own report, the utility nothing; the sign chooses on or off.
TEST_P(drive_table, trace_switch_reaches_bridge) {
    session s = open('E', true);
    EXPECT_EQ(s.m.run_line("HOSTDISK +t"), 0);
    EXPECT_EQ(s.m.run_line("HOSTDISK -T"), 0);
    // While tracing is on, bridge also narrates the end of the first HOSTDISK process.
    EXPECT_TRUE(std::regex_match(s.output(),
                                 std::regex("###Stack use = [0-9]+ resident size=[0-9]+\n###Tracing on\n"
                                            "###PID [0-9A-F]{4} died\n"
                                            "###Stack use = [0-9]+ resident size=[0-9]+\n###Tracing off\n")))
        << s.output();
}

} // namespace
