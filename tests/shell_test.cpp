// The simulator's shell: sessions run in-process on both backends (the demo's
// commands, and a long one on a disc of thousands of files with disc changes),
// its error forms, tracing, RUN on the emulated CPU, and the built binary at
// an interactive prompt on a pseudo-terminal.
#include "rig/shell/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "rig/images/builder.h"
#include "rig/images/fixtures.h"
#include "scenario.h"

namespace {

using rig::iso_node;
namespace fs = std::filesystem;

std::string crlf_to_lf(const std::vector<uint8_t>& b) {
  std::string s(b.begin(), b.end()), t;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) t += s[i];
  return t;
}

// The arena's blocks by segment, owner and size (names left out: MS-DOS
// leaves a freed block its old name).
std::vector<std::tuple<uint16_t, uint16_t, uint16_t>> blocks(rig::pc& p) {
  std::vector<std::tuple<uint16_t, uint16_t, uint16_t>> v;
  for (const auto& b : p.kernel().arena()) v.emplace_back(b.seg, b.owner, b.paras);
  return v;
}

// A PC with the program installed over one MSCD001 unit holding this disc,
// and a shell whose output is collected.
struct session {
  rig::pc p;
  std::ostringstream out;
  rig::shell sh;
  session(rig::pc_config cfg, std::vector<uint8_t> image, rig::shell_config sc = {}) : p(cfg), sh(p, out, sc) {
    p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(std::move(image)));
    EXPECT_TRUE(sh.install("/D:MSCD001")) << out.str();
  }
  // Runs one command and returns what it printed (after the echoed line).
  std::string run(const std::string& cmd, bool expect_ok = true) {
    out.str("");
    bool ok = sh.execute(cmd);
    std::string s = out.str();
    EXPECT_EQ(ok, expect_ok) << cmd << "\n" << s;
    size_t nl = s.find('\n', s.find('>'));
    return nl == std::string::npos ? "" : s.substr(nl + 1);
  }
};

class Shell : public vtx_test::on_both {};

// A command whose calls together take more steps than its budget fails
// with a message (a damaged disc that lists a directory inside itself
// would otherwise make DIR /S walk for ever). The call it stopped in never
// returned, so the session is not to be trusted after it.
TEST_P(Shell, ACommandEndsAtItsStepBudget) {
  rig::shell_config sc;
  sc.command_steps = 4000;  // a few calls; far less than DIR /S of the sample disc
  session s(config(), rig::build_sample_disc(), sc);
  std::string dir = s.run("DIR D:\\ /S", false);
  EXPECT_NE(dir.find("step budget exhausted"), std::string::npos) << dir;

  // A copy of many files is long but ends: each file it copies has the
  // budget afresh. The budget here holds a listing of the directory and
  // five files' calls; the copy has forty.
  std::vector<iso_node> files;
  for (int i = 0; i < 40; ++i) files.push_back(iso_node::file("F" + std::to_string(i) + ".TXT", "x"));
  auto image = rig::build_iso(iso_node::directory("", {iso_node::directory("MANY", files)})).bytes;
  rig::temp_dir host;
  fs::create_directories(host / "many");
  session m(config(), image);
  m.run("DIR D:\\MANY");
  const uint64_t listing = m.p.mach().steps_run;
  m.run("COPY D:\\MANY\\F1.TXT \"" + (host / "f1") + "\"");
  rig::shell_config five;
  // (The native build's shell takes a twentieth of the budget given.)
  five.command_steps = (listing + 5 * m.p.mach().steps_run) * (GetParam() == vtx_test::backend::native ? 20 : 1);
  session s2(config(), image, five);
  std::string x = s2.run("XCOPY D:\\MANY \"" + (host / "many") + "\"");
  EXPECT_NE(x.find("40 file(s) copied"), std::string::npos) << x;
}

// TIME ON: after each command, its simulated time and its driver requests
// by kind, as the drive's log and the machine's clock have them; a tray
// takes two seconds. TIME alone shows the clock; a bad argument is refused.
TEST_P(Shell, TimeShowsEachCommandsSimulatedTimeAndRequests) {
  session s(config(), rig::build_sample_disc());
  EXPECT_EQ(s.run("TIME ON"), "");
  rig::cdrom_driver& drv = *s.p.cdroms().front();
  struct time_case {
    const char* cmd;
    bool ok;
  };
  const time_case cases[] = {{"DIR D:\\", true}, {"TYPE D:\\README.TXT", true}, {"EJECT 0", true}, {"DIR D:\\", false},
                             {"INSERT 0", true}, {"DIR D:\\DOCS", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    size_t mark = drv.log.size();
    uint64_t ps = s.p.mach().clock.now_ps(), ticks = s.p.mach().clock.ticks();
    std::string out = s.run(c.cmd, c.ok);
    size_t ioctls = 0, reads = 0;
    for (size_t i = mark; i < drv.log.size(); ++i) ++(drv.log[i].command == 3 ? ioctls : reads);
    // The shell's clock starts after the prompt, this one before it (the
    // prompt asks DOS for the current directory): the times agree to the
    // prompt's few microseconds, shown to a tenth of a millisecond.
    double ms = double(s.p.mach().clock.now_ps() - ps) / 1e9;
    char want[160];
    std::snprintf(want, sizeof want, " ms; requests: %zu IOCTL, %zu READ LONG; %llu tick(s)]\n", ioctls, reads,
                  (unsigned long long)(s.p.mach().clock.ticks() - ticks));
    size_t at = out.rfind("[time ");
    ASSERT_NE(at, std::string::npos) << out;
    char* end = nullptr;
    double shown = std::strtod(out.c_str() + at + 6, &end);
    EXPECT_NEAR(shown, ms, 0.1) << out;
    EXPECT_EQ(std::string(end), want);
    if (std::string(c.cmd).find("EJECT") == 0 || std::string(c.cmd).find("INSERT") == 0)
      EXPECT_EQ(out.substr(at, 16), "[time 2000.0 ms;");
    else
      EXPECT_GT(ioctls + reads, 0u);
  }
  std::string clock = s.run("TIME");
  EXPECT_EQ(clock.rfind("Simulated time ", 0), 0u) << clock;
  EXPECT_NE(clock.find("BIOS tick count " + std::to_string(s.p.mach().rd32(rig::sim_clock::bda_ticks))),
            std::string::npos)
      << clock;
  EXPECT_EQ(s.run("TIME OFF"), "");
  EXPECT_EQ(s.run("DIR D:\\").find("[time"), std::string::npos);
  EXPECT_EQ(s.run("TIME SOON", false), "TIME, TIME ON or TIME OFF\n");
}

// The demo's session: what it prints in DOS's forms, and copies that match the
// files the sample disc was built from.
TEST_P(Shell, DemoSession) {
  rig::temp_dir host;
  session s(config(), rig::build_sample_disc());
  s.out.str("");
  EXPECT_TRUE(s.sh.run_lines(rig::demo_commands(host.path()))) << s.out.str();
  const std::string o = s.out.str();
  for (const char* line : {
           "C:\\>DIR D:\\ /S\n Volume in drive D is VANTORIX_SA\n Directory of D:\\\n\n",
           "README   TXT           339 03-21-96  10:15a\n",
           "DOCS         <DIR>         03-21-96  10:15a\n",
           " Directory of D:\\DEEP\\LEVEL2\\LEVEL3\n\n",
           "BOTTOM   TXT            13 03-21-96  10:15a\n        3 file(s)             13 bytes\n",
           "     Total files listed:\n       22 file(s)         26,678 bytes\n                               0 bytes "
           "free\n",
           "D:\\DOCS>CD\nD:\\DOCS\n",
           "D:\\DOCS>TYPE INTRO.TXT\nThe extension presents each CD-ROM drive as a network drive of DOS\n",
           "        1 file(s) copied\n",
           "D:\\DEEP\\LEVEL2\\LEVEL3\\BOTTOM.TXT\n",
           "5 file(s) copied\n",
           "D:\\>VOL\n Volume in drive D is VANTORIX_SA\n",
           "  D:   MSCD001      0  ISO 9660     VANTORIX_SA\n",
           "Modules using memory below 1 MB:",
           "  VANTORIX ",
           "cdrom redirector uninstalled.\n",
       })
    EXPECT_NE(o.find(line), std::string::npos) << "missing: " << line << "\n" << o;
  EXPECT_EQ(rig::compare_tree(rig::sample_tree(), host / "SAMPLE"), std::vector<std::string>{});
  std::ifstream readme(host / "README.TXT", std::ios::binary);
  std::vector<uint8_t> got{std::istreambuf_iterator<char>(readme), {}};
  EXPECT_EQ(got, rig::sample_tree().children.at(0).data);
  EXPECT_FALSE(s.sh.failed());
  EXPECT_TRUE(s.p.copies().empty() || s.p.kernel().arena().size() > 0);
  // Once removed, the letter is DOS's again.
  EXPECT_EQ(s.run("DIR D:\\", false), "Invalid drive specification\n");
}

// A disc for the long session: a directory of 3,000 files (well past 64 KiB
// of records), a nested tree of files of odd sizes, and a file of many
// sectors.
iso_node long_tree() {
  std::vector<iso_node> big;
  for (int i = 0; i < 3000; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "F%04d.DAT", i);
    big.push_back(iso_node::file(n, std::string(size_t(i % 7), char('a' + i % 26))));
  }
  auto bytes = [](size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return v;
  };
  std::string span;
  for (int i = 0; span.size() < 9000; ++i) span += "line " + std::to_string(i) + " of a file that spans sectors\r\n";
  return iso_node::directory(
      "", {iso_node::directory("BIG", big),
           iso_node::directory(
               "TREE", {iso_node::file("TOP.BIN", bytes(2048, 1)),
                        iso_node::directory("A", {iso_node::file("ONE.BIN", bytes(1, 2)),
                                                  iso_node::directory("B", {iso_node::file("DEEP.BIN", bytes(70001, 3)),
                                                                            iso_node::directory("C")})}),
                        iso_node::directory("EMPTY")}),
           iso_node::file("SPAN.TXT", span)});
}

std::vector<uint8_t> other_disc() {
  rig::iso_options o;
  o.volume_id = "SECOND";
  return rig::build_iso(iso_node::directory("", {iso_node::file("OTHER.TXT", "another disc\r\n")}), o).bytes;
}

TEST_P(Shell, LongSessionWithDiscChanges) {
  rig::temp_dir host;
  const iso_node tree = long_tree();
  rig::iso_options opt;
  opt.volume_id = "LONG";
  session s(config(), rig::build_iso(tree, opt).bytes);
  host.write("second.iso", other_disc());

  // DIR /S of the big directory: every entry once, and DOS's totals.
  std::string dir = s.run("DIR D:\\BIG /S");
  EXPECT_EQ(std::regex_search(dir, std::regex("\n Directory of D:\\\\BIG\n\n")), true) << dir.substr(0, 300);
  size_t entries = 0;
  std::istringstream lines(dir);
  std::set<std::string> names;
  for (std::string l; std::getline(lines, l);)
    if (std::regex_match(l, std::regex("F[0-9]{4}    DAT +[0-6] 07-14-96  12:30p")))
      ++entries, names.insert(l.substr(0, 5));
  EXPECT_EQ(entries, 3000u);
  EXPECT_EQ(names.size(), 3000u);
  uint64_t bytes = 0;
  for (int i = 0; i < 3000; ++i) bytes += uint64_t(i % 7);
  EXPECT_NE(dir.find("    3,002 file(s) " + std::string(14 - std::to_string(bytes).size() - 1, ' ') +
                     std::to_string(bytes / 1000) + "," + std::to_string(bytes % 1000) + " bytes\n"),
            std::string::npos)
      << dir.substr(dir.size() - 300);

  // CD into and out of directories: the prompt follows DOS's current directory.
  s.run("D:");
  s.run("CD TREE\\A");
  EXPECT_EQ(s.sh.prompt(), "D:\\TREE\\A>");
  s.run("CD B");
  EXPECT_EQ(s.run("CD"), "D:\\TREE\\A\\B\n");
  s.run("CD ..\\..");
  EXPECT_EQ(s.sh.prompt(), "D:\\TREE>");
  s.run("CD\\");
  EXPECT_EQ(s.sh.prompt(), "D:\\>");
  EXPECT_EQ(s.run("CD NOPE", false), "Invalid directory\n");
  EXPECT_EQ(s.sh.prompt(), "D:\\>");

  // TYPE of a file of five sectors prints it whole.
  EXPECT_EQ(s.run("TYPE SPAN.TXT"), crlf_to_lf(tree.children[2].data));

  // XCOPY /S of the nested tree, byte for byte; /S leaves the empty
  // directories out, as DOS's XCOPY does.
  std::string x = s.run("XCOPY D:\\TREE \"" + (host / "tree") + "\" /S");
  EXPECT_NE(x.find("3 file(s) copied\n"), std::string::npos) << x;
  EXPECT_EQ(rig::compare_tree(tree.children[1], host / "tree"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(host / "tree/EMPTY"));
  s.run("XCOPY D:\\TREE \"" + (host / "tree-e") + "\" /E");
  EXPECT_TRUE(fs::is_directory(host / "tree-e/EMPTY"));
  EXPECT_TRUE(fs::is_directory(host / "tree-e/A/B/C"));

  // Another disc: the next DIR sees it (the program's media check).
  EXPECT_EQ(s.run("SWAP 0=" + (host / "second.iso")),
            "MSCD001 unit 0: disc '" + (host / "second.iso") + "' inserted\n");
  std::string d2 = s.run("DIR");
  EXPECT_NE(d2.find(" Volume in drive D is SECOND\n"), std::string::npos) << d2;
  EXPECT_NE(d2.find("OTHER    TXT            14 "), std::string::npos) << d2;
  EXPECT_EQ(d2.find("SPAN"), std::string::npos) << d2;

  // No disc: DOS's critical-error line, and the command fails; put back, it works.
  s.run("EJECT 0");
  EXPECT_EQ(s.run("DIR", false), "Not ready reading drive D\n");
  EXPECT_EQ(s.run("TYPE OTHER.TXT", false), "Not ready reading drive D\n");
  EXPECT_EQ(s.run("VOL", false), "Not ready reading drive D\n");
  EXPECT_EQ(s.run("COPY D:\\OTHER.TXT \"" + host.path() + "\"", false), "Not ready reading drive D\n");
  EXPECT_TRUE(s.sh.failed());
  s.run("INSERT 0");
  EXPECT_EQ(s.run("TYPE OTHER.TXT"), "another disc\n");
}

// EJECT and INSERT of another disc with the unit's driver as real drivers
// behave ("don't know", not ready, then invalid disk change): the very first
// commands on the new disc give its label and its text, with no error. A
// driver that never becomes ready gives DOS's not-ready line at once.
TEST_P(Shell, RealDriverDiscChangeAtTheFirstCommand) {
  rig::temp_dir host;
  host.write("second.iso", other_disc());
  for (auto model : {rig::change_model::real, rig::change_model::never_ready}) {
    SCOPED_TRACE(model == rig::change_model::real ? "real" : "never ready");
    session s(config(), rig::build_sample_disc());
    s.p.cdrom("MSCD001").unit(0).model = model;
    EXPECT_EQ(s.run("INSERT 0=" + (host / "second.iso"), false),
              "MSCD001 unit 0 holds a disc: EJECT it first, or SWAP\n");
    EXPECT_EQ(s.run("EJECT 0"), "MSCD001 unit 0: disc ejected\n");
    EXPECT_EQ(s.run("INSERT 0=" + (host / "second.iso")),
              "MSCD001 unit 0: disc '" + (host / "second.iso") + "' inserted\n");
    bool real = model == rig::change_model::real;
    EXPECT_EQ(s.run("VOL D:", real), real ? " Volume in drive D is SECOND\n" : "Not ready reading drive D\n");
    EXPECT_EQ(s.run("TYPE D:\\OTHER.TXT", real), real ? "another disc\n" : "Not ready reading drive D\n");
  }
}

// What each mistake prints: DOS's messages, one line, and the session goes on.
TEST_P(Shell, ErrorsInDosForms) {
  rig::temp_dir host;
  session s(config(), rig::build_sample_disc());
  host.write("odd.iso", std::vector<uint8_t>(3000, 0));
  const struct {
    std::string cmd, says;
  } rows[] = {
      {"DIR D:\\NOPE.TXT", " Volume in drive D is VANTORIX_SA\n Directory of D:\\\n\nFile not found\n"},
      {"DIR D:\\NOPE\\*.*", " Volume in drive D is VANTORIX_SA\nPath not found\n"},
      {"DIR Q:", "Invalid drive specification\n"},
      {"DIR D:\\ /X", "Invalid switch - /X\n"},
      {"Q:", "Invalid drive specification\n"},
      {"CD D:\\NOPE", "Invalid directory\n"},
      {"CD D:\\README.TXT", "Invalid directory\n"},
      {"TYPE D:\\NOPE.TXT", "File not found\n"},
      {"TYPE D:\\DOCS", "Access denied\n"},
      {"TYPE", "Required parameter missing\n"},
      {"COPY D:\\NOPE.TXT \"" + host.path() + "\"", "File not found - D:\\NOPE.TXT\n"},
      {"COPY D:\\DOCS\\*.TXT \"" + (host / "one.txt") + "\"",
       "vantorix-sim: '" + (host / "one.txt") + "' is not a directory of the host\n"},
      {"ATTRIB +R D:\\README.TXT",
       "Access denied - the CD-ROM drive is read-only; ATTRIB only shows attributes here\n"},
      {"TRUENAME Q:\\X", "Invalid drive specification\n"},
      {"SWAP 0=" + (host / "odd.iso"), "vantorix-sim: disc image '" + (host / "odd.iso") +
                                           "' is 3000 bytes, not a whole number of 2048-byte sectors\n"},
      {"SWAP 3=" + (host / "odd.iso"), "vantorix-sim: MSCD001 has no unit 3 (it has 1)\n"},
      {"EJECT 1", "vantorix-sim: MSCD001 has no unit 1 (it has 1)\n"},
      {"EJECT MSCD001:1", "vantorix-sim: MSCD001 has no unit 1 (it has 1)\n"},
      {"EJECT MSCD009:0", "vantorix-sim: no CD-ROM driver MSCD009\n"},
      {"INSERT 0", "vantorix-sim: no disc was ejected from MSCD001 unit 0\n"},
      {"TRACE SOMETIMES", "TRACE ON or TRACE OFF\n"},
      {"RUN \"" + (host / "none.com") + "\"",
       s.p.which() == rig::backend::cpu
           ? "vantorix-sim: cannot read program '" + (host / "none.com") + "': No such file or directory\n"
           : "vantorix-sim: RUN needs the emulated CPU; the native build (--native) has no CPU to run a DOS program "
             "on\n"},
      {"FORMAT C:", "Bad command or file name\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cmd);
    EXPECT_EQ(s.run(r.cmd, false), r.says);
  }
  // Nothing of it changed the session.
  EXPECT_EQ(s.sh.prompt(), "C:\\>");
  EXPECT_NE(s.run("DIR D:\\DOCS").find("INTRO    TXT           136"), std::string::npos);
  EXPECT_EQ(s.run("ATTRIB D:\\DOCS\\INTRO.TXT"), "       R   D:\\DOCS\\INTRO.TXT\n");
  EXPECT_EQ(s.run("TRUENAME D:DOCS\\..\\README.TXT"), "D:\\README.TXT\n");
  EXPECT_EQ(s.run("TREE D:\\DEEP /F"),
            "Directory PATH listing for Volume VANTORIX_SA\nD:\\DEEP\n\\---LEVEL2\n    \\---LEVEL3\n            "
            "BOTTOM.TXT\n\n");
  EXPECT_EQ(s.run("DIR D:\\DOCS /B"), "FORMATS.TXT\nINTRO.TXT\n");
  EXPECT_EQ(s.run("DIR D:\\DEEP /B /S"),
            "D:\\DEEP\\LEVEL2\nD:\\DEEP\\LEVEL2\\LEVEL3\nD:\\DEEP\\LEVEL2\\LEVEL3\\BOTTOM.TXT\n");
  // The program removed: a second removal is refused by the program itself.
  EXPECT_NE(s.run("REMOVE").find("cdrom redirector uninstalled."), std::string::npos);
  EXPECT_NE(s.run("REMOVE", false).find("Vantorix is not resident."), std::string::npos);
  EXPECT_EQ(s.run("DRIVES"), "No drive letters are claimed: Vantorix is not resident.\n");
  // Installed again, it serves the disc again.
  EXPECT_NE(s.run("VANTORIX /D:MSCD001").find("Driver Name  MSCD001 Number Of Drives = 0001\n"), std::string::npos);
  EXPECT_EQ(s.run("TYPE D:\\DEEP\\LEVEL2\\LEVEL3\\BOTTOM.TXT").empty(), false);
  EXPECT_NE(s.run("VANTORIX /U").find("cdrom redirector uninstalled."), std::string::npos);
  EXPECT_NE(s.run("VANTORIX /N:x", false).find("usage: Vantorix"), std::string::npos);
}

// Under MS-DOS 4.00 TYPE, COPY and XCOPY make COMMAND.COM 4.00's calls: the
// extended open (6C00h -> 112Eh) and the extended-attribute questions (5702h
// -> 112Dh) before they read; the program answers them and the commands
// succeed. Passed on instead (DOS's "invalid function"), TYPE and COPY stop
// with DOS's message and XCOPY copies nothing; under 6.22 nobody asks.
TEST_P(Shell, Dos400CommandsAskForExtendedAttributes) {
  rig::temp_dir host;
  const std::string text = "Read through the extended open.\r\n";
  auto disc = rig::build_iso(iso_node::directory(
      "", {iso_node::file("A.TXT", text), iso_node::directory("SUB", {iso_node::file("B.TXT", "bee")})}));
  struct count {
    int ext_open = 0, open = 0, ext_attr = 0;
  };
  auto counted = [](rig::pc& p) {
    count c;
    for (const auto& r : p.kernel().redir_log) {
      c.ext_open += r.ax_in == 0x112E;
      c.open += r.ax_in == 0x1116;
      c.ext_attr += r.ax_in == 0x112D && !r.cf_out;
    }
    p.kernel().redir_log.clear();
    return c;
  };
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "112Dh answered" : "112Dh passed on");
    session s(config(rig::dos_config{.major = 4, .minor = 0}), disc.bytes);
    if (!answered) {
      // A handler in front of the program that passes 112Dh on to DOS.
      rig::machine& m = s.p.mach();
      uint16_t seg = s.p.kernel().alloc_driver_space(1);
      uint16_t prev_seg = m.vector_seg(0x2F), prev_off = m.vector_off(0x2F);
      uint16_t dos_seg = s.p.kernel().int2f_seg(), dos_off = s.p.kernel().int2f_off();
      m.place_gate(
          seg, 0, rig::gate_kind::iret,
          [=](rig::cpu_regs& r) {
            bool skip = r.ax() == 0x112D;
            r.cs = skip ? dos_seg : prev_seg;
            r.ip = skip ? dos_off : prev_off;
            return rig::gate_result::jump;
          },
          "passes 112Dh on");
      m.set_vector(0x2F, seg, 0);
    }
    s.p.kernel().redir_log.clear();
    const std::string type = s.run("TYPE D:\\A.TXT", answered);
    count c = counted(s.p);
    EXPECT_EQ(c.ext_open, 1);
    EXPECT_EQ(c.open, 0);
    EXPECT_EQ(c.ext_attr, answered ? 1 : 0);
    EXPECT_EQ(type, answered ? "Read through the extended open.\n" : "Invalid function\n");

    const std::string copy = s.run("COPY D:\\A.TXT \"" + (host / "a.txt") + "\"", answered);
    c = counted(s.p);
    EXPECT_EQ(c.ext_open, 1);
    EXPECT_EQ(c.ext_attr, answered ? 1 : 0);
    EXPECT_EQ(fs::exists(host / "a.txt"), answered);
    if (answered) {
      EXPECT_EQ(copy, "        1 file(s) copied\n");
      std::ifstream f(host / "a.txt", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), text);
    } else {
      EXPECT_NE(copy.find("Invalid function"), std::string::npos) << copy;
    }

    s.run("XCOPY D:\\ \"" + (host / "tree") + "\" /S", answered);
    c = counted(s.p);
    EXPECT_EQ(c.ext_attr, answered ? 4 : 0) << "the size, then all of them, per file";
    EXPECT_EQ(fs::exists(host / "tree/SUB/B.TXT"), answered);
    fs::remove_all(host / "tree");
    fs::remove(host / "a.txt");
  }
  // MS-DOS 6.22's COMMAND.COM asks nothing of the kind.
  session s6(config(rig::dos_config{.major = 6, .minor = 22}), disc.bytes);
  s6.p.kernel().redir_log.clear();
  s6.run("TYPE D:\\A.TXT");
  count c = counted(s6.p);
  EXPECT_EQ(c.open, 1);
  EXPECT_EQ(c.ext_open + c.ext_attr, 0);
}

// TRACE ON shows each multiplex call with its registers in and out and the
// driver requests it made, in order; TRACE OFF stops it; a removal with the
// trace on still succeeds (the trace hook steps aside for it).
TEST_P(Shell, TraceShowsMultiplexCallsAndDriverRequests) {
  session s(config(), rig::build_sample_disc());
  s.run("TRACE ON");
  std::string t = s.run("TYPE D:\\DATA\\NUMBERS.TXT");
  std::regex open_in(
      "  INT 2Fh AX=1116 BX=[0-9A-F]{4} CX=[0-9A-F]{4} DX=[0-9A-F]{4} SI=[0-9A-F]{4} DI=[0-9A-F]{4} "
      "DS=[0-9A-F]{4} ES=[0-9A-F]{4} CF=[01]  open\n");
  EXPECT_TRUE(std::regex_search(t, open_in)) << t.substr(0, 2000);
  // The read's driver requests stand between its registers in and out
  // (whatever media checks the program makes first).
  const std::string req = "      MSCD001 unit 0: [^\n]*\n";
  EXPECT_TRUE(std::regex_search(t, std::regex("  INT 2Fh AX=1108 [^\n]*read\n(" + req +
                                              ")*      MSCD001 unit 0: READ LONG sector [0-9]+ x [0-9]+ -> 0100\n(" +
                                              req + ")*    -> AX=1108 [^\n]*CF=0\n")))
      << t.substr(0, 3000);
  EXPECT_NE(t.find("AX=1106"), std::string::npos);
  // The file's text is there too, after the trace of its reads.
  EXPECT_NE(t.find(" 999   998001  997002999\n"), std::string::npos);
  // An error comes back through the trace hook as it left the program.
  std::string missing = s.run("TYPE D:\\NOPE.TXT", false);
  EXPECT_TRUE(std::regex_search(missing, std::regex("AX=1116 [^\n]*open\n(" + req + ")*    -> AX=0002 [^\n]*CF=1\n")))
      << missing;
  EXPECT_EQ(missing.substr(missing.size() - 15), "File not found\n");
  std::string r = s.run("REMOVE");
  EXPECT_NE(r.find("cdrom redirector uninstalled."), std::string::npos) << r;
  s.run("TRACE OFF");
  std::string quiet = s.run("DIR D:\\", false);
  EXPECT_EQ(quiet, "Invalid drive specification\n");
}

TEST_P(Shell, RunLoadsComProgramsOnTheEmulatedCpu) {
  rig::temp_dir host;
  session s(config(), rig::build_sample_disc());
  // Opens D:\README.TXT, reads 20 bytes, prints them with 09h, exits 0
  // (exit code 7 when a call fails).
  const std::vector<uint8_t> reader = {
      0xb8, 0x00, 0x3d, 0xba, 0x34, 0x01, 0xcd, 0x21, 0x72, 0x25, 0x89, 0xc3, 0xb4, 0x3f, 0xb9, 0x14, 0x00,
      0xba, 0x42, 0x01, 0xcd, 0x21, 0x72, 0x17, 0x89, 0xc6, 0xc6, 0x84, 0x42, 0x01, 0x24, 0xb4, 0x3e, 0xcd,
      0x21, 0xb4, 0x09, 0xba, 0x42, 0x01, 0xcd, 0x21, 0xb8, 0x00, 0x4c, 0xcd, 0x21, 0xb8, 0x07, 0x4c, 0xcd,
      0x21, 0x44, 0x3a, 0x5c, 0x52, 0x45, 0x41, 0x44, 0x4d, 0x45, 0x2e, 0x54, 0x58, 0x54, 0x00};
  // Writes "hi" with 40h, which the simulated DOS does not provide.
  const std::vector<uint8_t> writer = {0xb4, 0x40, 0xbb, 0x01, 0x00, 0xb9, 0x02, 0x00, 0xba, 0x12,
                                       0x01, 0xcd, 0x21, 0xb8, 0x00, 0x4c, 0xcd, 0x21, 0x68, 0x69};
  host.write("READER.COM", reader);
  host.write("WRITER.COM", writer);
  host.write("PROG.EXE", std::string("MZ\x90\x00", 4));
  if (s.p.which() == rig::backend::native) {
    EXPECT_EQ(s.run("RUN \"" + (host / "READER.COM") + "\"", false),
              "vantorix-sim: RUN needs the emulated CPU; the native build (--native) has no CPU to run a DOS program "
              "on\n");
    return;
  }
  const auto before = blocks(s.p);
  EXPECT_EQ(s.run("RUN \"" + (host / "READER.COM") + "\""), "VANTORIX SAMPLE DISC");
  EXPECT_EQ(blocks(s.p), before) << "the program's memory is given back";
  EXPECT_EQ(s.run("RUN \"" + (host / "WRITER.COM") + "\" hello", false),
            "vantorix-sim: the program called INT 21h AH=40h (AX=4000h), which the simulated DOS does not provide\n");
  EXPECT_EQ(blocks(s.p), before) << "an ended program's memory is given back";
  EXPECT_EQ(s.p.kernel().current_psp(), s.p.kernel().shell_psp());
  EXPECT_EQ(s.run("RUN \"" + (host / "PROG.EXE") + "\"", false),
            "vantorix-sim: '" + (host / "PROG.EXE") + "' is an .EXE program; RUN loads .COM programs only\n");
  // Without a disc the program's open fails: it ends with its exit code 7,
  // and the command fails.
  s.run("EJECT 0");
  EXPECT_EQ(s.run("RUN \"" + (host / "READER.COM") + "\"", false), "");
  EXPECT_EQ(s.p.kernel().last_end().code, 7);
  // The hook is the shell's only while a program runs: DOS answers AL=0 again.
  rig::dos_api api(s.p);
  rig::cpu_regs r;
  r.eax = 0x4000;
  EXPECT_EQ(api.int21(r).al(), 0);
}

VTX_ON_BOTH(Shell);

// ---------------------------------------------------------------- the built binary

struct sim_run {
  int code = -1;
  std::string out, err;
};

std::string quote(const std::string& a) {
  std::string q = "'";
  for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

sim_run run_sim(const rig::temp_dir& dir, const std::vector<std::string>& args, const std::string& input = "") {
  std::string cmd = "cd " + quote(dir.path()) + " && ";
  if (const char* lsan = std::getenv("LSAN_OPTIONS"))
    cmd += "LSAN_OPTIONS=" + quote(std::string(lsan) + ":print_suppressions=0") + " ";
  cmd += "exec timeout 120 " + quote(VTX_SIM_PATH);
  for (const auto& a : args) cmd += " " + quote(a);
  dir.write("stdin.txt", input);
  cmd += " <" + quote(dir / "stdin.txt") + " >" + quote(dir / "out.txt") + " 2>" + quote(dir / "err.txt");
  int status = std::system(cmd.c_str());
  sim_run r;
  if (status != -1 && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  std::ifstream o(dir / "out.txt"), e(dir / "err.txt");
  r.out.assign(std::istreambuf_iterator<char>(o), {});
  r.err.assign(std::istreambuf_iterator<char>(e), {});
  return r;
}

// The exit code of scripts: 0 when every command succeeded, 1 when one
// failed; bad options stay exit code 2 with one line.
TEST(ShellTool, ScriptsAndExitCodes) {
  rig::temp_dir tmp;
  tmp.write("disc.iso", rig::build_sample_disc());
  tmp.write("good.txt", "D:\nCD DOCS\nTYPE INTRO.TXT\n");
  tmp.write("bad.txt", "DIR D:\\NOPE.TXT\nVOL D:\n");
  const std::vector<std::string> base = {"shell", "--cd", "MSCD001:0=disc.iso"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  sim_run r = run_sim(tmp, with({"--script", "good.txt", "--", "/D:MSCD001"}));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("D:\\DOCS>TYPE INTRO.TXT\nThe extension presents"), std::string::npos) << r.out;
  r = run_sim(tmp, with({"--script", "bad.txt"}));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("File not found\n\nC:\\>VOL D:\n Volume in drive D is VANTORIX_SA\n"), std::string::npos)
      << r.out << "\nthe script goes on after a failed command";
  // The unit's driver chosen on the command line: the first commands after
  // a change of disc give the new disc.
  tmp.write("second.iso", other_disc());
  r = run_sim(tmp, with({"--driver-mode", "MSCD001:0=real", "-c",
                         "EJECT 0; INSERT 0=second.iso; VOL D:; TYPE D:\\OTHER.TXT", "--", "/D:MSCD001"}));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("C:\\>VOL D:\n Volume in drive D is SECOND\n\nC:\\>TYPE D:\\OTHER.TXT\nanother disc\n"),
            std::string::npos)
      << r.out;
  r = run_sim(tmp, with({"-c", "D:; DIR /B"}));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("D:\\>DIR /B\nDATA\nDEEP\nDOCS\nREADME.TXT\n"), std::string::npos) << r.out;
  // Standard input that is not a terminal is a script too.
  r = run_sim(tmp, base, "VOL D:\nFROB\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("C:\\>FROB\nBad command or file name\n"), std::string::npos) << r.out;
  // A refused start-up is a failed command; the shell still runs.
  r = run_sim(tmp, with({"-c", "VOL D:", "--", "/N:x"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("usage: Vantorix"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("C:\\>VOL D:\nInvalid drive specification\n"), std::string::npos) << r.out;

  const struct {
    std::vector<std::string> args;
    std::string says;
  } bad[] = {
      {{"shell", "--script", "nope.txt"}, "cannot open script 'nope.txt': No such file or directory"},
      {{"shell", "-c", "DIR", "--script", "good.txt"}, "give either -c or --script, once"},
      {{"shell", "-c"}, "-c needs a value"},
      {{"run", "-c", "DIR"}, "unknown option '-c'; see vantorix-sim --help"},
      {{"shell", "--cd", "MSCD001:0=nope.iso"}, "cannot open disc image 'nope.iso': No such file or directory"},
      {{"shell", "--driver-mode", "MSCD001:0=fast"},
       "bad --driver-mode 'MSCD001:0=fast' (DRIVER:UNIT=plain, real or never-ready)"},
      {{"shell", "--driver-mode", "MSCD001=real"},
       "bad --driver-mode 'MSCD001=real' (DRIVER:UNIT=plain, real or never-ready)"},
      {{"shell", "--driver-mode", "MSCD001:1=real"}, "--driver-mode names unit 1 of MSCD001, which has 1 unit(s)"},
      {{"shell", "--driver-mode", "CDX:0=real"}, "--driver-mode names driver 'CDX', which no --driver loads"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.says);
    sim_run s = run_sim(tmp, b.args);
    EXPECT_EQ(s.code, 2);
    EXPECT_EQ(s.err, "vantorix-sim: " + b.says + "\n");
    EXPECT_EQ(s.out, "");
  }
}

// MD, RD, DEL, REN and COPY onto the CD-ROM drive under the FreeDOS flavour
// and the MS-DOS ones: each prints DOS's "Access denied", the session ends
// with exit code 1, and the disc image is the same file byte for byte. IF
// EXIST tells a directory by its NUL device.
TEST(ShellTool, ChangesToTheDiscAreRefused) {
  rig::temp_dir tmp;
  const std::vector<uint8_t> disc = rig::build_sample_disc();
  tmp.write("disc.iso", disc);
  tmp.write("host.txt", "from the host\r\n");
  const std::string cmds =
      "MD D:\\NEW; RD D:\\DOCS; DEL D:\\README.TXT; REN D:\\README.TXT NEW.TXT; COPY host.txt D:\\; "
      "COPY D:\\README.TXT D:\\DOCS; IF EXIST D:\\DOCS\\NUL ECHO docs is there; IF EXIST D:\\NOPE\\NUL ECHO nope";
  for (const char* flavour : {"--freedos", "--dos=4.00", "--dos=6.22"}) {
    SCOPED_TRACE(flavour);
    std::vector<std::string> args = {"shell", "--cd", "MSCD001:0=disc.iso", "-c", cmds, "--", "/D:MSCD001"};
    std::string f = flavour;
    if (f.rfind("--dos=", 0) == 0) {
      args.insert(args.begin() + 1, {"--dos", f.substr(6)});
    } else {
      args.insert(args.begin() + 1, f);
    }
    sim_run r = run_sim(tmp, args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    for (const char* want :
         {"C:\\>MD D:\\NEW\nAccess denied\n", "C:\\>RD D:\\DOCS\nAccess denied\n",
          "C:\\>DEL D:\\README.TXT\nAccess denied\n", "C:\\>REN D:\\README.TXT NEW.TXT\nAccess denied\n",
          "C:\\>COPY host.txt D:\\\nAccess denied - D:\\HOST.TXT\n",
          "C:\\>COPY D:\\README.TXT D:\\DOCS\nAccess denied - D:\\DOCS\\README.TXT\n",
          "C:\\>IF EXIST D:\\DOCS\\NUL ECHO docs is there\ndocs is there\n", "C:\\>IF EXIST D:\\NOPE\\NUL ECHO nope\n"})
      EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    EXPECT_EQ(r.out.find("\nnope\n"), std::string::npos) << r.out;
    std::ifstream back(tmp / "disc.iso", std::ios::binary);
    std::vector<uint8_t> now((std::istreambuf_iterator<char>(back)), {});
    EXPECT_TRUE(now == disc) << "the disc image changed";
  }
}

// An image drive in the shell, through the binary: an ISO lying in pieces
// on a FAT16 disk given with --disk, served by /I; DIR /S, XCOPY /S of the
// whole disc compared with its source tree, a change to a second image and
// its label; and --disk's bad values.
TEST(ShellTool, ImageDriveSession) {
  rig::temp_dir tmp;
  std::vector<rig::tree_entry> one = {{"README.TXT", "first disc\r\n"},
                                      {"DOCS/", ""},
                                      {"DOCS/LONG.TXT", std::string(30000, 'l')},
                                      {"DOCS/SUB/", ""},
                                      {"DOCS/SUB/DEEP.TXT", "deep\r\n"}};
  std::string iso1 = rig::make_xorriso_iso(tmp, "one.iso", one, "IMAGEONE");
  std::string iso2 = rig::make_xorriso_iso(tmp, "two.iso", {{"TWO.TXT", "second\r\n"}}, "IMAGETWO");
  std::string img = rig::make_fat_image(tmp, "c.img", 16, {{"IMG\\ONE.ISO", iso1}, {"IMG\\TWO.ISO", iso2}}, 4);
  auto disk = rig::fat_disk::from_file(img);
  ASSERT_GT(disk.fragments(*disk.lookup("IMG\\ONE.ISO")), 1u) << "the first image lies in pieces";
  sim_run r =
      run_sim(tmp, {"shell", "--disk", "C:=c.img", "-c",
                    "DIR D:\\ /S; XCOPY D:\\ out /S; VANTORIX /I:C:\\IMG\\TWO.ISO /L:D; VOL D:; TYPE D:\\TWO.TXT", "--",
                    "/I:C:\\IMG\\ONE.ISO"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Image C:\\IMG\\ONE.ISO on drive D:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Directory of D:\\DOCS\\SUB\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 file(s) copied"), std::string::npos) << r.out;
  for (const auto& e : one) {
    if (e.path.back() == '/') continue;
    std::ifstream f(tmp / ("out/" + e.path), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(got, e.contents) << e.path;
  }
  EXPECT_NE(r.out.find("Image C:\\IMG\\TWO.ISO on drive D:\n\nC:\\>VOL D:\n Volume in drive D is IMAGETWO\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("TYPE D:\\TWO.TXT\nsecond"), std::string::npos) << r.out;

  tmp.write("text.img", std::string(4096, 'x'));
  for (const auto& [arg, says] : std::vector<std::pair<std::string, std::string>>{
           {"D:=c.img", "bad --disk 'D:=c.img' (X:=IMAGE, X being A, B or C)"},
           {"C:=nope.img", "--disk C: cannot open nope.img"},
           {"C:=text.img", "--disk C: not a FAT disk image: no boot sector with a BIOS parameter block"}}) {
    sim_run s = run_sim(tmp, {"run", "--disk", arg});
    EXPECT_EQ(s.code, 2);
    EXPECT_EQ(s.err, "vantorix-sim: " + says + "\n");
  }
}

// The demo through the binary: the session and its comparison line.
TEST(ShellTool, Demo) {
  rig::temp_dir tmp;
  sim_run r = run_sim(tmp, {"demo"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("compared with the sample disc's source: every file identical\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("C:\\>REMOVE\n"), std::string::npos);
}

// A pseudo-terminal: the tool reads typed lines at a prompt that follows the
// current drive and directory, and shows a progress line for a long copy.
class pty_session {
 public:
  explicit pty_session(const std::vector<std::string>& args, const std::string& cwd) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) || ::unlockpt(master_)) return;
    std::string slave = ::ptsname(master_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int s = ::open(slave.c_str(), O_RDWR);
      ::dup2(s, 0), ::dup2(s, 1), ::dup2(s, 2);
      if (s > 2) ::close(s);
      ::close(master_);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VTX_SIM_PATH));
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::alarm(60);  // never outlives a stuck test
      ::execv(VTX_SIM_PATH, argv.data());
      ::_exit(127);
    }
  }
  ~pty_session() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && pid_ > 0; }
  // Reads until the output ends with `what` or 30 seconds pass.
  bool wait_for(const std::string& what) {
    for (int waited = 0; waited < 300; ++waited) {
      if (seen_.find(what, from_) != std::string::npos) {
        from_ = seen_.find(what, from_) + what.size();
        return true;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char b[4096];
        ssize_t n = ::read(master_, b, sizeof b);
        if (n <= 0) return seen_.find(what, from_) != std::string::npos;
        seen_.append(b, size_t(n));
      }
    }
    return false;
  }
  void type(const std::string& line) {
    std::string l = line + "\r";
    EXPECT_EQ(::write(master_, l.data(), l.size()), ssize_t(l.size()));
  }
  // Drains the output until the tool closes the terminal, then waits for it
  // to end (the alarm set at its start bounds the wait).
  int exit_code() {
    for (int waited = 0; waited < 300; ++waited) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(master_, b, sizeof b);
      if (n <= 0) break;
      seen_.append(b, size_t(n));
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string seen_;
  size_t from_ = 0;
};

TEST(ShellTool, InteractivePromptOnATerminal) {
  rig::temp_dir tmp;
  rig::iso_options opt;
  std::vector<iso_node> many;
  for (int i = 0; i < 40; ++i) many.push_back(iso_node::file("F" + std::to_string(i) + ".TXT", std::string(9000, 'x')));
  tmp.write("disc.iso", rig::build_iso(iso_node::directory("", {iso_node::directory("MANY", many)}), opt).bytes);
  pty_session t({"shell", "--cd", "MSCD001:0=disc.iso", "--", "/D:MSCD001"}, tmp.path());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.wait_for("Number Of Drives = 0001")) << t.seen();
  ASSERT_TRUE(t.wait_for("\nC:\\>")) << t.seen();
  t.type("D:");
  ASSERT_TRUE(t.wait_for("\nD:\\>")) << t.seen();
  t.type("CD MANY");
  ASSERT_TRUE(t.wait_for("\nD:\\MANY>")) << t.seen();
  t.type("DIR");
  ASSERT_TRUE(t.wait_for(" Directory of D:\\MANY")) << t.seen();
  ASSERT_TRUE(t.wait_for("42 file(s)")) << t.seen();
  ASSERT_TRUE(t.wait_for("\nD:\\MANY>")) << t.seen();
  t.type("XCOPY D:\\MANY \"" + (tmp / "out") + "\" /S");
  ASSERT_TRUE(t.wait_for(" driver requests")) << t.seen();
  ASSERT_TRUE(t.wait_for("40 file(s) copied")) << t.seen();
  t.type("EXIT");
  EXPECT_EQ(t.exit_code(), 0) << t.seen();
  EXPECT_EQ(fs::file_size(tmp / "out/F39.TXT"), 9000u);
}

}  // namespace
