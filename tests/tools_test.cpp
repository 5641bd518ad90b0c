// vantorix-sim as a user meets it: the built binary run with good and bad
// command lines, its exit code and what it writes to stdout and stderr.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rig/images/builder.h"
#include "rig/images/fixtures.h"

namespace {

struct sim_result {
  // -1 lies outside the 0 to 255 a process can exit with, so a run that never started or was
  // killed by a signal matches no expected code.
  int code = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file; a test that
// expects empty output therefore relies on its check of the exit code as well. Binary mode keeps
// the bytes as written.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens a new string. For example, a'b becomes 'a'\''b'. An
// empty argument becomes '' and still reaches the tool as an argument.
std::string shell_quote(const std::string& a) {
  std::string q = "'";
  for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the tool in `dir` (relative image paths resolve there). `timeout`
// stops a tool that would hang, so the test fails instead of hanging.
sim_result run_sim(const rig::temp_dir& dir, const std::vector<std::string>& args) {
  std::string cmd = "cd ";
  cmd += shell_quote(dir.path()) + " && ";
  // In the sanitizer build LeakSanitizer would add its list of used
  // suppressions to the tool's stderr.
  if (const char* lsan = std::getenv("LSAN_OPTIONS"))
    cmd += "LSAN_OPTIONS=" + shell_quote(std::string(lsan) + ":print_suppressions=0") + " ";
  // exec replaces the shell with timeout, which passes on the tool's exit code, or returns 124
  // when the 120 seconds run out; no test here expects 124.
  cmd += "exec timeout 120 " + shell_quote(VTX_SIM_PATH);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  // Separate files let a test demand that one stream is empty. The redirections truncate both
  // files, so the next run in the same directory does not see the output of the one before.
  cmd += " >" + shell_quote(dir / "sim.out") + " 2>" + shell_quote(dir / "sim.err");
  int status = std::system(cmd.c_str());
  sim_result r;
  // std::system returns a wait status, not the exit code, and WEXITSTATUS has a meaning only after
  // a normal exit. On Linux exit code 2 arrives as 0x0200 and is unpacked to 2 here.
  if (status != -1 && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.out = slurp(dir / "sim.out");
  r.err = slurp(dir / "sim.err");
  return r;
}

std::vector<uint8_t> sample_iso() { return rig::build_sample_disc(); }

TEST(VantorixSim, RefusesBadInputWithOneLineAndExitCode2) {
  rig::temp_dir tmp;
  tmp.write("empty.iso", std::string());
  // 3000 bytes are one sector of 2048 and 952 bytes more, so the size is neither zero nor a whole
  // number of sectors.
  tmp.write("odd.iso", std::vector<uint8_t>(3000, 0));
  // Written only so that "sub" exists as a directory, which a row then names as its image.
  tmp.write("sub/keep", std::string());
  // The REM line pushes FILE to the second line, so the expected "gone.cue:2:" shows that comment
  // lines are counted too.
  tmp.write("gone.cue", "REM a sheet\nFILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
  tmp.write("gone.trk", "data gone.iso\n");
  // This sheet is well formed and its BIN file exists, but with zero bytes; the refusal is thus
  // about missing sectors and names the sheet, not the BIN file.
  tmp.write("empty.cue", "FILE \"empty.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
  tmp.write("empty.bin", std::string());
  // The named file exists, which leaves the type WAVE as the only thing to refuse.
  tmp.write("bad.cue", "FILE \"empty.bin\" WAVE\n");
  // Some rows also fix which complaint wins when several apply: odd.iso has a bad size, yet with
  // MSCD002 the unknown driver is reported, and "frob --bogus" is refused for its command, not its
  // option.
  const struct {
    std::vector<std::string> args;
    std::string says;  // the whole line after "vantorix-sim: "
  } rows[] = {
      {{"run", "--cd", "MSCD001:0=nope.iso"}, "cannot open disc image 'nope.iso': No such file or directory"},
      {{"info", "--cd", "MSCD001:0=empty.iso"}, "disc image 'empty.iso' is empty"},
      {{"run", "--cd", "MSCD001:0=odd.iso"},
       "disc image 'odd.iso' is 3000 bytes, not a whole number of 2048-byte sectors"},
      {{"run", "--cd", "MSCD001:0=sub"}, "disc image 'sub' is not a regular file"},
      {{"run", "--cd", "MSCD001:0=gone.cue"}, "gone.cue:2: cannot open BIN file 'gone.bin': No such file or directory"},
      {{"run", "--cd", "MSCD001:0=nope.cue"}, "cannot open CUE sheet 'nope.cue': No such file or directory"},
      {{"run", "--cd", "MSCD001:0=bad.cue"}, "bad.cue:1: file type WAVE is not supported"},
      {{"run", "--cd", "MSCD001:0=empty.cue"}, "disc image 'empty.cue' holds no sectors"},
      {{"run", "--cd", "MSCD001:0=gone.trk"},
       "gone.trk:1: cannot open data track image 'gone.iso': No such file or directory"},
      {{"run", "--cd", "MSCD002:0=odd.iso"}, "--cd names driver 'MSCD002', which no --driver loads"},
      {{"run", "--driver", "MSCD001:2", "--cd", "MSCD001:2=odd.iso"},
       "--cd names unit 2 of MSCD001, which has 2 unit(s)"},
      {{"run", "--cd", "MSCD001:x=odd.iso"}, "bad --cd 'MSCD001:x=odd.iso' (DRIVER:UNIT=IMAGE)"},
      {{"run", "--cd", "MSCD001:0="}, "bad --cd 'MSCD001:0=' (DRIVER:UNIT=IMAGE)"},
      {{"run", "--driver", "MSCD001:2x"},
       "bad --driver 'MSCD001:2x' (NAME:UNITS, a device name of 1 to 8 characters and 0 to 255 units)"},
      {{"run", "--driver", "TOOLONGNAME"},
       "bad --driver 'TOOLONGNAME' (NAME:UNITS, a device name of 1 to 8 characters and 0 to 255 units)"},
      {{"run", "--driver", "MSCD001", "--driver", "MSCD001:2"}, "driver MSCD001 is given twice"},
      {{"run", "--dos", "6"}, "bad --dos version '6' (MAJOR.MINOR, for example 6.22)"},
      {{"run", "--lastdrive", "ZZ"}, "bad --lastdrive 'ZZ' (a letter)"},
      {{"run", "--xms", "0"}, "bad --xms '0' (KiB of extended memory, 1 to 65535)"},
      {{"run", "--xms", "65536"}, "bad --xms '65536' (KiB of extended memory, 1 to 65535)"},
      {{"run", "--xms", "1M"}, "bad --xms '1M' (KiB of extended memory, 1 to 65535)"},
      {{"run", "--umb", "0"}, "bad --umb '0' (KiB of upper memory, 1 to 160)"},
      {{"run", "--umb", "161"}, "bad --umb '161' (KiB of upper memory, 1 to 160)"},
      {{"run", "--xms-umb", "64K"}, "bad --xms-umb '64K' (KiB of upper memory, 1 to 160)"},
      {{"run", "--dos", "4.00", "--umb", "64"}, "upper memory (DOS=UMB) needs DOS 5 or later"},
      {{"run", "--no-start"}, "unknown option '--no-start'; see vantorix-sim --help"},
      {{"run", "--lastdrive"}, "--lastdrive needs a value"},
      {{"run", "--com", "NOPE.COM"}, "cannot open program 'NOPE.COM': No such file or directory"},
      {{"run", "--seek-ms", "1.2345"}, "bad --seek-ms '1.2345' (milliseconds, 0 to 1000000, up to three decimals)"},
      {{"run", "--tray-ms", "-5"}, "bad --tray-ms '-5' (milliseconds, 0 to 1000000, up to three decimals)"},
      {{"run", "--request-ms", "1000000.001"},
       "bad --request-ms '1000000.001' (milliseconds, 0 to 1000000, up to three decimals)"},
      {{"run", "--cpu-rate", "0"}, "bad --cpu-rate '0' (a whole number from 1 to 1000000000)"},
      {{"run", "--transfer-rate", "8x"}, "bad --transfer-rate '8x' (a whole number from 1 to 1000000000)"},
      {{"run", "--timing"}, "unknown option '--timing'; see vantorix-sim --help"},
      {{"run", "--bogus"}, "unknown option '--bogus'; see vantorix-sim --help"},
      {{"frob", "--bogus"}, "unknown command 'frob'; see vantorix-sim --help"},
      {{}, "no command; see vantorix-sim --help"},
  };
  for (const auto& r : rows) {
    std::string line;
    for (const auto& a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    sim_result s = run_sim(tmp, r.args);
    EXPECT_EQ(s.code, 2);
    // Equality over the whole stream, not a search: a second line or a missing newline fails the
    // row.
    EXPECT_EQ(s.err, "vantorix-sim: " + r.says + "\n");
    EXPECT_EQ(s.out, "") << "nothing runs before the input is checked";
  }
}

// A disc whose sectors are there but whose volume is cut short or missing is
// the program's business: the tool hands it over and the program copes.
TEST(VantorixSim, HandsDamagedDiscsToTheProgram) {
  rig::temp_dir tmp;
  std::vector<uint8_t> iso = sample_iso();
  // Guards the iterator arithmetic below, which reaches 17 sectors into the image, and ensures
  // that the cut really removes something.
  ASSERT_GT(iso.size(), 20u * 2048);
  tmp.write("whole.iso", iso);
  // Sectors 0 to 16 remain. Sector 16 holds the primary volume descriptor, so the label can still
  // be read although the directories are gone.
  tmp.write("cut.iso", std::vector<uint8_t>(iso.begin(), iso.begin() + 17 * 2048));  // descriptors only
  // Twenty whole sectors pass the tool's size check, but sector 16 has no volume identifier.
  tmp.write("zero.iso", std::vector<uint8_t>(20 * 2048, 0));
  const struct {
    const char* image;
    const char* mounted;  // what info says about the letter's volume
    // Null skips the check, for the image whose length the builder decides.
    const char* track;
  } rows[] = {
      {"whole.iso", ": ISO 9660, label \"", nullptr},
      {"cut.iso", ": ISO 9660, label \"", "track  1 data  start 0, 17 sectors"},
      {"zero.iso", ": not recognised", "track  1 data  start 0, 20 sectors"},
  };
  for (const char* backend : {"", "--native"}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.image) + " " + backend);
      std::vector<std::string> args = {"info", "--cd", std::string("MSCD001:0=") + r.image};
      // The empty name stands for the default backend and must add nothing, since an empty string
      // would be passed on as an argument of its own.
      if (*backend) args.push_back(backend);
      // What follows "--" goes to the program, not to the tool.
      args.insert(args.end(), {"--", "/D:MSCD001"});
      sim_result s = run_sim(tmp, args);
      EXPECT_EQ(s.code, 0) << s.err;
      EXPECT_EQ(s.err, "");
      EXPECT_NE(s.out.find("--- exit code 0, stayed resident"), std::string::npos) << s.out;
      EXPECT_NE(s.out.find(std::string("D: MSCD001 unit 0") + r.mounted), std::string::npos) << s.out;
      if (r.track) {
        EXPECT_NE(s.out.find(r.track), std::string::npos) << s.out;
      }
    }
  }
}

// Once the program ran, the tool's exit code is the program's: a refusal of
// the program is no error of the tool.
TEST(VantorixSim, ExitCodeIsTheProgramsOnceItRan) {
  rig::temp_dir tmp;
  // The program refuses this value with exit code 1, which cannot be confused with the tool's own
  // 2.
  sim_result s = run_sim(tmp, {"run", "--", "/N:x"});
  EXPECT_EQ(s.code, 1) << s.err;
  EXPECT_EQ(s.err, "");
  EXPECT_NE(s.out.find("usage: Vantorix /d:drv /l:logical"), std::string::npos) << s.out;
  // The newline right after the 1 matters: a run that stays resident continues that line with ",
  // stayed resident".
  EXPECT_NE(s.out.find("--- exit code 1\n"), std::string::npos) << s.out;

  s = run_sim(tmp, {"--help"});
  EXPECT_EQ(s.code, 0);
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(s.out.rfind("usage: vantorix-sim COMMAND", 0), 0u) << s.out;
  EXPECT_NE(s.out.find("--freedos"), std::string::npos);
}

// --freedos gives the kernel the DOS 4 records even when it reports DOS 3.30;
// the memory arena shows it: only DOS 4 records carry the owner's name in
// the memory control block.
TEST(VantorixSim, FreedosKernel) {
  rig::temp_dir tmp;
  for (bool freedos : {false, true}) {
    SCOPED_TRACE(freedos ? "--freedos" : "MS-DOS");
    // Both runs report the same DOS version, which leaves the flag as the only difference between
    // them.
    std::vector<std::string> args = {"info", "--dos", "3.30"};
    if (freedos) args.push_back("--freedos");
    args.insert(args.end(), {"--", "/D:MSCD001"});
    sim_result s = run_sim(tmp, args);
    EXPECT_EQ(s.code, 0) << s.err;
    EXPECT_NE(s.out.find("stayed resident"), std::string::npos) << s.out;
    // Comparing the search result with the flag checks both directions: the owner's name must
    // appear with --freedos and must be absent without it.
    EXPECT_EQ(s.out.find("  VANTORIX\n") != std::string::npos, freedos) << s.out;
  }
}

}  // namespace
