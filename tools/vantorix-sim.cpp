// vantorix-sim: runs VANTORIX.COM (or the native build of the same sources)
// in a simulated DOS PC whose CD-ROM drives are backed by disc images.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "resident/state.h"
#include "rig/core/memmap.h"
#include "rig/images/builder.h"
#include "rig/images/fixtures.h"
#include "rig/pc.h"
#include "rig/shell/shell.h"

using namespace rig;

namespace {

// main prints this text verbatim for the help commands, and nothing is generated from it. Option
// names, ranges and defaults stated here therefore have to be edited together with parse() and the
// initialisers in options, such as cpu_rate's 8'000'000.
const char* usage_text = R"(usage: vantorix-sim COMMAND [OPTIONS] [-- PROGRAM-ARGUMENTS]

Runs VANTORIX.COM inside a simulated DOS PC with CD-ROM drives backed by
disc images, and shows what the program did.

Commands:
  run     boot the PC, run VANTORIX.COM with the arguments after --, print
          what it printed and its exit code; when it stayed resident, the
          claimed letters with their CDS entries, the resident size and the
          INT 2Fh chain
  info    like run, then per drive letter: the unit, the mounted volume
          (format, label, block size, root extent), the disc's tracks and
          the letter's base sector; and the memory arena
  shell   like run, then a DOS session on the PC: commands typed at a
          prompt that follows the current drive and directory, given with
          -c "CMD; CMD", or read from a script file (--script FILE, or
          standard input when it is not a terminal); see Shell commands
  demo    the built-in sample disc in MSCD001 unit 0: install, then a short
          shell session (DIR /S, CD, TYPE, COPY and XCOPY to a temporary
          folder, compared with the sample's source, VOL, DRIVES, MEM, REMOVE)
  help    this text (also -h, --help)

Options:
  --dos VERSION         DOS version the kernel reports (default 6.22); 3.30,
                        3.31, 4.00, 5.00, 6.22, 7.00, 7.10, 8.00 are served,
                        others (2.11, 3.20, 9.00) are refused by the program;
                        from 7.00 on the DOS 7 kernel's calls (FAT32 free
                        space at 7.10 and later, and with --freedos)
  --lastdrive X         LASTDRIVE letter, the number of CDS entries (default:
                        none in CONFIG.SYS, E, or 32 entries from DOS 7 on)
  --driver NAME:UNITS   a CD-ROM device driver loaded from CONFIG.SYS with this
                        many units (repeatable; default MSCD001:1)
  --cd DRIVER:UNIT=IMAGE
                        the disc in that unit: a plain ISO 9660 or High Sierra
                        image, a .cue sheet with BIN files, a .trk track file,
                        or "empty" (repeatable)
  --driver-mode DRIVER:UNIT=MODE
                        how that unit's driver reports a disc change
                        (repeatable): plain (default: "changed" once, every
                        request served), real (as real drivers on an emulated
                        drive: "don't know", then the first READ LONG after a
                        disc is put in answers not ready, the next invalid
                        disk change; no audio IOCTLs), never-ready (plain
                        until a change, then every read answers not ready)
  --disk X:=IMAGE       a hard disk on A:, B: or C: holding a FAT12, FAT16 or
                        FAT32 file system (an image made by mformat/mcopy or
                        mkfs.fat): DOS reads its files, INT 25h its sectors,
                        and its block device driver is in the DPB, for /I
  --native              run the native build of the program instead of the
                        binary on the emulated CPU
  --freedos             a FreeDOS kernel: the DOS 4 layout of the swappable
                        data area and the CDS whatever version it reports
  --log                 print every CD-ROM driver request
  --xms KIB             an XMS driver with KIB KiB of extended memory (default
                        none), for the program's /X sector cache
  --umb KIB             upper memory of KIB KiB (1 to 160) that DOS has, as with
                        DOS=UMB (DOS 5 and later): upper blocks above A000h
                        behind DOS's "SC" block, linked by 5803h
  --xms-umb KIB         upper memory of KIB KiB (1 to 160) that the XMS driver
                        hands out (function 10h) while DOS has none; with
                        --umb as well, DOS has taken it and 10h finds none
  --lh                  run VANTORIX.COM loaded high, as LH VANTORIX does (into
                        the largest free upper block of --umb)
  --com PATH            another VANTORIX.COM (with PATH's .SYM beside it)
  -c "CMD; CMD"         shell: run these commands and end
  --script FILE         shell: run the commands of FILE, one a line, and end
                        (with --log, the shell starts with TRACE ON)
  --no-start            shell: boot without running VANTORIX.COM first (the
                        session runs it with VANTORIX or LH VANTORIX)
  --timing              shell: after each command, its simulated time and its
                        driver requests by kind (the shell starts with TIME ON)

Simulated time (the BIOS tick count at 0040:006Ch follows it, 18.2 a second):
  --cpu-rate N          instructions a second of the emulated CPU (default
                        8000000, an 80386 at 33 MHz); the native build counts
                        1,500 instructions for each call it serves
  --request-ms MS       an IOCTL or other request that reads nothing (default 1)
  --seek-ms MS          a READ LONG that does not continue the last one seeks,
                        MS per 1,000 sectors of distance (default 1) ...
  --seek-min-ms MS      ... but at least this long (default 10)
  --seek-max-ms MS      ... and at most this long (default 150)
  --transfer-rate N     bytes a second read off the disc (default 1228800, 8x)
  --tray-ms MS          a disc put in or taken out, SWAP, EJECT, INSERT
                        (default 2000)
  --stop-clock          the BIOS tick count stands still, as under a program
                        that hooks the timer and never chains to the BIOS
  (MS may have up to three decimals, from 0 to 1000000)

Shell commands (every one made of INT 21h calls, as a DOS program makes them):
  DIR [path] [/S] [/W] [/B]   CD [path]   CHDIR   D:   TYPE file   VOL [d:]
  ATTRIB [path]   TREE [path] [/F]   TRUENAME [path]
  COPY disc-path host-path    XCOPY disc-path host-dir [/S] [/E]
  RUN host-file.COM [args]    run a small DOS program on the emulated CPU
  LH host-file.COM [args]     the same, loaded into the largest upper block
  VANTORIX [args]             run VANTORIX.COM (again)
  LH VANTORIX [args]          run VANTORIX.COM loaded high
  MEM   DRIVES   TRACE ON|OFF   TIME [ON|OFF]   REM text   EXIT
  SWAP [DRIVER:]UNIT=IMAGE   EJECT [DRIVER:]UNIT   INSERT [DRIVER:]UNIT[=IMAGE]
  REMOVE                      run VANTORIX /U
  VANTORIX [args]             run the program again (a removal, or another
                              installation after one)
A host path with blanks, or one that looks like switches, goes in double
quotes. The shell's exit code is 0 when every command succeeded, else 1.

Errors in the options or the files they name (a missing disc image, one
that is empty or not a whole number of 2048-byte sectors, a CUE sheet or
track file that names a missing file or cannot be read) are reported in one
line on stderr with exit code 2, before the PC is started. A disc image that
holds sectors but no valid volume is accepted: the program sees a damaged
disc. Otherwise the exit code is the program's.

Examples:
  vantorix-sim demo
  vantorix-sim shell -c "DIR D:\ /S; TYPE D:\README.TXT" -- /D:MSCD001
  vantorix-sim run -- /D:MSCD001 /L:E
  vantorix-sim info --driver MSCD001:2 --cd MSCD001:0=game.cue -- /D:MSCD001
)";

// What parse() collects and the cmd_ functions consume. Drivers, discs, modes and disks are stored
// as plain names and numbers because --cd may precede the --driver it refers to; setup() resolves
// them once the whole command line has been read. It takes the struct by non-const reference
// because it fills in the default driver.
struct options {
  std::string command;
  pc_config cfg;
  std::vector<std::pair<std::string, int>> drivers;
  std::vector<std::tuple<std::string, int, std::string>> discs;
  std::vector<std::tuple<std::string, int, change_model>> modes;
  std::vector<std::pair<int, std::string>> disks;  // --disk: drive (0 = A:), FAT image
  std::vector<std::string> args;
  bool log = false;
  bool lh = false;        // --lh
  bool no_start = false;  // --no-start
  std::string commands;   // shell -c
  std::string script;     // shell --script
  // Set by -c even when its text is empty, so that -c "" is an empty session and does not fall
  // through to reading standard input. The script path needs no such flag, because parse() refuses
  // an empty one.
  bool have_commands = false;
  // One set of figures for the whole PC: each timing option overwrites a single field, and the
  // struct is then copied into each CD-ROM driver that is added.
  drive_timing timing;
  uint64_t cpu_rate = 8'000'000;
  bool timing_lines = false;
  bool stop_clock = false;
};

// Being noreturn lets callers such as load_disc end in die() without a return value. It leaves
// through std::exit, so destructors of local objects in the calling functions do not run.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "vantorix-sim: %s\n", msg.c_str());
  std::exit(2);
}

// A decimal number of at most `max`, nothing else.
bool parse_number(const std::string& s, unsigned max, int& out) {
  // At most three digits keeps the sum far below overflow, so the range test can wait until after
  // the loop. Leading zeros count towards the length: "007" gives 7, "0255" is refused. `out`
  // keeps its old value on failure, which lets callers preset a default.
  if (s.empty() || s.size() > 3) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > max) return false;
  out = int(v);
  return true;
}

// Characters DOS allows in a device name (it is compared upper-cased).
bool device_name_ok(const std::string& n) {
  // The cast to uint8_t matters where char is signed: a byte of 80h or above would otherwise be
  // negative, count as a control character and be refused.
  if (n.empty() || n.size() > 8) return false;
  for (char c : n)
    if (uint8_t(c) <= ' ' || std::strchr(".\"/\\[]:|<>+=;,*?", c)) return false;
  return true;
}

// Milliseconds with up to three decimals, 0 to 1,000,000, as microseconds.
bool parse_ms(const std::string& s, uint64_t& us) {
  // Without a dot, substr(0, npos) yields the whole string and the fraction stays empty. Digits
  // are required on both sides of a dot, so "1." and ".5" are refused. "1.5" splits into "1" and
  // "5", the fraction is padded to "500", and the result is 1500 microseconds.
  size_t dot = s.find('.');
  std::string whole = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (whole.empty() || whole.size() > 7 || frac.size() > 3 || (dot != std::string::npos && frac.empty())) return false;
  for (char c : whole + frac)
    if (c < '0' || c > '9') return false;
  while (frac.size() < 3) frac += '0';
  // Seven and three digits at most, all checked, so stoull can neither throw nor overflow. `us` is
  // written before the range test, so it means something only when the function returns true.
  us = std::stoull(whole) * 1000 + std::stoull(frac);
  return us <= 1'000'000'000ull;
}

// A whole number from 1 to 1,000,000,000.
bool parse_rate(const std::string& s, uint64_t& out) {
  // Ten digits are just enough for the upper limit of 1,000,000,000 and still fit easily in 64
  // bits; the last line then rejects zero and larger ten-digit values. As in parse_ms, `out` is
  // already overwritten when the range test fails.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stoull(s);
  return out >= 1 && out <= 1'000'000'000ull;
}

// One pass from left to right, checking what can be judged from the text alone; whether a driver,
// unit or image exists is left to setup(). Options that belong to the shell test the command in
// their own condition, so under another command they fall through to the "unknown option" message.
options parse(int argc, char** argv) {
  options o;
  if (argc < 2) die("no command; see vantorix-sim --help");
  o.command = argv[1];
  if (o.command != "run" && o.command != "info" && o.command != "demo" && o.command != "shell")
    die("unknown command '" + o.command + "'; see vantorix-sim --help");
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference and advances it, so the loop steps over the operand. The next
    // argument is taken whatever it looks like: in "--com --log" the path is "--log". Call it
    // exactly once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--") {
      // Everything after "--" goes to the program untouched, even words that look like simulator
      // options. The inner loop uses up i, which also ends the outer loop.
      for (++i; i < argc; ++i) o.args.push_back(argv[i]);
    } else if (a == "--dos") {
      std::string v = value();
      unsigned major = 0, minor = 0;
      char tail = 0;
      // The %c catches trailing text: "6.22" converts two items and passes, "6.22a" converts three
      // and is refused. The minor number is read as an integer, so "3.3" means minor 3, not 30.
      // Only the byte range is checked here; judging the version is up to the program being run.
      if (std::sscanf(v.c_str(), "%u.%u%c", &major, &minor, &tail) != 2 || major > 255 || minor > 255)
        die("bad --dos version '" + v + "' (MAJOR.MINOR, for example 6.22)");
      o.cfg.dos.major = uint8_t(major), o.cfg.dos.minor = uint8_t(minor);
    } else if (a == "--lastdrive") {
      std::string v = value();
      if (v.size() != 1 || !std::isalpha(uint8_t(v[0]))) die("bad --lastdrive '" + v + "' (a letter)");
      o.cfg.dos.lastdrive = char(std::toupper(uint8_t(v[0])));
    } else if (a == "--driver") {
      std::string v = value();
      auto colon = v.find(':');
      // Stays 1 when there is no colon, since parse_number is then skipped and substr takes the
      // whole value as the name. "MSCD001:2" gives two units, and an explicit 0 is accepted too.
      int units = 1;
      std::string name = v.substr(0, colon);
      if (!device_name_ok(name) || (colon != std::string::npos && !parse_number(v.substr(colon + 1), 255, units)))
        die("bad --driver '" + v + "' (NAME:UNITS, a device name of 1 to 8 characters and 0 to 255 units)");
      // Names have to be unique because --cd and --driver-mode find their driver by name alone.
      for (auto& d : o.drivers)
        if (d.first == name) die("driver " + name + " is given twice");
      o.drivers.emplace_back(name, units);
    } else if (a == "--cd") {
      std::string v = value();
      auto colon = v.find(':'), eq = v.find('=');
      int unit = 0;
      // The first colon and the first equals sign do the splitting, so the image path may contain
      // more of either. In "MSCD001:0=game.cue" they are at 7 and 9, the unit is the one character
      // between them and the image starts at 10. The position tests must come before the substr,
      // whose length would make no sense with a missing or reversed separator.
      if (colon == std::string::npos || eq == std::string::npos || eq < colon || eq + 1 == v.size() ||
          !parse_number(v.substr(colon + 1, eq - colon - 1), 255, unit))
        die("bad --cd '" + v + "' (DRIVER:UNIT=IMAGE)");
      o.discs.emplace_back(v.substr(0, colon), unit, v.substr(eq + 1));
    } else if (a == "--driver-mode") {
      std::string v = value();
      auto colon = v.find(':'), eq = v.find('=');
      int unit = 0;
      std::string mode = eq == std::string::npos ? "" : v.substr(eq + 1);
      change_model m = change_model::plain;
      // m starts as plain, so an unknown mode would pass for plain without this separate flag.
      bool known = mode == "plain" || mode == "real" || mode == "never-ready";
      if (mode == "real") m = change_model::real;
      if (mode == "never-ready") m = change_model::never_ready;
      if (colon == std::string::npos || eq == std::string::npos || eq < colon || !known ||
          !parse_number(v.substr(colon + 1, eq - colon - 1), 255, unit))
        die("bad --driver-mode '" + v + "' (DRIVER:UNIT=plain, real or never-ready)");
      o.modes.emplace_back(v.substr(0, colon), unit, m);
    } else if (a == "--disk") {
      std::string v = value();
      // An empty value gives letter 0 and then fails the length test, which comes first and so
      // also guards v[1] and v[2]. Four characters is the shortest form that still names an image:
      // "C:=x".
      char l = v.empty() ? 0 : char(std::toupper(uint8_t(v[0])));
      if (v.size() < 4 || l < 'A' || l > 'C' || v[1] != ':' || v[2] != '=')
        die("bad --disk '" + v + "' (X:=IMAGE, X being A, B or C)");
      for (auto& d : o.disks)
        if (d.first == l - 'A') die("--disk gives drive " + std::string(1, l) + ": twice");
      o.disks.emplace_back(l - 'A', v.substr(3));
    } else if (a == "--xms") {
      std::string v = value();
      unsigned long kib = 0;
      // The order of the tests matters: stoul runs only on one to five digits, so it cannot throw,
      // and its result is then checked for zero and for the 16-bit limit.
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
          (kib = std::stoul(v)) == 0 || kib > 65535)
        die("bad --xms '" + v + "' (KiB of extended memory, 1 to 65535)");
      o.cfg.xms_kib = uint32_t(kib);
    } else if (a == "--umb" || a == "--xms-umb") {
      std::string v = value();
      int kib = 0;
      // Both options share the same limit and parser and differ only in the field they set: --umb
      // gives the memory to DOS, --xms-umb to the XMS driver. parse_number accepts 0, so zero is
      // refused separately.
      if (!parse_number(v, memmap::upper_max_kib, kib) || kib == 0)
        die("bad " + a + " '" + v + "' (KiB of upper memory, 1 to " + std::to_string(memmap::upper_max_kib) + ")");
      (a == "--umb" ? o.cfg.dos.umb_kib : o.cfg.xms_umb_kib) = uint16_t(kib);
    } else if (a == "--lh") {
      o.lh = true;
    } else if (a == "--no-start" && o.command == "shell") {
      o.no_start = true;
    } else if (a == "--native") {
      o.cfg.be = backend::native;
    } else if (a == "--freedos") {
      o.cfg.dos.flavour = kernel_flavour::freedos;
    } else if (a == "--log") {
      o.log = true;
    } else if (a == "--timing" && o.command == "shell") {
      o.timing_lines = true;
    } else if (a == "--stop-clock") {
      o.stop_clock = true;
    } else if (a == "--cpu-rate" || a == "--transfer-rate") {
      std::string v = value();
      uint64_t n = 0;
      if (!parse_rate(v, n)) die("bad " + a + " '" + v + "' (a whole number from 1 to 1000000000)");
      (a == "--cpu-rate" ? o.cpu_rate : o.timing.bytes_per_second) = n;
    } else if (a == "--request-ms" || a == "--seek-ms" || a == "--seek-min-ms" || a == "--seek-max-ms" ||
               a == "--tray-ms") {
      std::string v = value();
      uint64_t us = 0;
      if (!parse_ms(v, us)) die("bad " + a + " '" + v + "' (milliseconds, 0 to 1000000, up to three decimals)");
      // The last arm needs no test of its own, because the enclosing condition admits just these
      // five names. A sixth option added to that condition must get an arm here too, or it would
      // set the tray time.
      uint64_t& field = a == "--request-ms"    ? o.timing.request_us
                        : a == "--seek-ms"     ? o.timing.seek_us_per_1000
                        : a == "--seek-min-ms" ? o.timing.seek_min_us
                        : a == "--seek-max-ms" ? o.timing.seek_max_us
                                               : o.timing.tray_us;
      field = us;
    } else if (a == "--com") {
      o.cfg.com_path = value();
      if (o.cfg.com_path.empty()) die("--com needs a path");
      // Replaces whatever follows the last dot: "bin/VANTORIX.COM" gives "bin/VANTORIX.SYM". With
      // no dot in the path, .SYM is simply appended.
      o.cfg.sym_path = o.cfg.com_path.substr(0, o.cfg.com_path.find_last_of('.')) + ".SYM";
    } else if ((a == "-c" || a == "--script") && o.command == "shell") {
      // Tested before the operand is read. A first -c sets the flag and a first --script leaves a
      // non-empty path, so a repeat and a mixture are both caught.
      if (o.have_commands || !o.script.empty()) die("give either -c or --script, once");
      std::string v = value();
      if (a == "-c") {
        o.commands = v, o.have_commands = true;
      } else {
        if (v.empty()) die("--script needs a file");
        o.script = v;
      }
    } else {
      die("unknown option '" + a + "'; see vantorix-sim --help");
    }
  }
  return o;
}

// Keeps the low 16 bits only, so it suits segments, offsets, flag and status words, but would cut
// the top off a linear address.
std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

// A disc from an image file; what cannot be a disc at all is refused here,
// before the PC starts (see load_disc_image).
std::shared_ptr<disc> load_disc(const std::string& path) {
  try {
    return load_disc_image(path);
  } catch (const std::exception& e) {
    die(e.what());
  }
}

// Opens the file only to see whether that works and closes it again. This matters most for
// scripts: script_lines() returns an empty list for a file it cannot open, which would look like a
// session without commands.
void check_readable(const std::string& path, const char* what) {
  if (std::FILE* f = std::fopen(path.c_str(), "rb"))
    std::fclose(f);
  else
    die(std::string("cannot open ") + what + " '" + path + "': " + std::strerror(errno));
}

// Everything the options name is checked before the PC is started, so a
// mistake is reported without output from a half-built machine.
void setup(pc& p, options& o) {
  // The default applies only when no --driver was given; naming one driver replaces MSCD001 rather
  // than adding to it. All drivers must be added before unit_of() below looks for them.
  if (o.drivers.empty()) o.drivers.emplace_back("MSCD001", 1);
  p.mach().clock.set_instructions_per_second(o.cpu_rate);
  if (o.stop_clock) p.mach().clock.stop();
  for (auto& [name, units] : o.drivers) p.add_cdrom(name, units).timing = o.timing;
  for (auto& [drive, image] : o.disks) {
    try {
      p.add_disk(drive, fat_disk::from_file(image));
    } catch (const std::exception& e) {
      die("--disk " + std::string(1, char('A' + drive)) + ": " + e.what());
    }
  }
  // Turns a driver name and unit number into the unit itself, for both options that address one.
  // Names are compared exactly, including case. Units count from 0, so a driver with two units
  // accepts 0 and 1 and refuses 2. Failures end in die(), so the returned reference is valid.
  auto unit_of = [&](const char* opt, const std::string& drv, int unit) -> cd_unit& {
    cdrom_driver* d = nullptr;
    for (auto& c : p.cdroms())
      if (c->name() == drv) d = c.get();
    if (!d) die(std::string(opt) + " names driver '" + drv + "', which no --driver loads");
    if (unit >= d->unit_count())
      die(std::string(opt) + " names unit " + std::to_string(unit) + " of " + drv + ", which has " +
          std::to_string(d->unit_count()) + " unit(s)");
    return d->unit(unit);
  };
  // Modes are set before the discs go in, so each unit already has its change model when insert()
  // or eject() is called on it.
  for (auto& [drv, unit, model] : o.modes) unit_of("--driver-mode", drv, unit).model = model;
  for (auto& [drv, unit, image] : o.discs) {
    cd_unit& u = unit_of("--cd", drv, unit);
    // "empty" is a reserved word here; a file of that name has to be given with a path, such as
    // ./empty. When a unit is named twice, the later --cd is applied last.
    if (image == "empty")
      u.eject();
    else
      u.insert(load_disc(image));
  }
}

// Builds the single command tail that a DOS program receives: "/D:MSCD001" and "/L:E" become
// "/D:MSCD001 /L:E". No quotes are added, so a blank inside one argument looks the same as a
// separator.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Paragraphs of a resident copy's block: its MCB owned by itself, or the
// upper block the XMS driver gave it (0 when it is gone).
uint32_t copy_paras(pc& p, uint16_t seg) {
  // An MCB occupies the paragraph just before its block, so the block at segment 1234h has its MCB
  // at 1233h. The owner must match as well, otherwise a block freed or reused at that address
  // would count as the copy.
  for (auto& mcb : p.kernel().arena())
    if (mcb.seg + 1 == seg && mcb.owner == seg) return mcb.paras;
  if (xms_driver* x = p.xms())
    if (auto it = x->upper_blocks().find(seg); it != x->upper_blocks().end()) return it->second;
  return 0;
}

// Reads the program's own tables out of simulated memory through its symbols. Call it only after a
// run that stayed resident: copies().back() needs at least one copy.
void show_resident(pc& p) {
  dos& d = p.kernel();
  machine& m = p.mach();
  uint16_t count = p.read<uint16_t>("drive_count");
  std::printf("Claimed drive letters:\n  letter  CDS path  flags  backslash  driver    unit\n");
  for (uint16_t k = 0; k < count; ++k) {
    drive_rec r = p.read<drive_rec>("drive_table");
    // Entry k lies k * sizeof(drive_rec) bytes past the symbol. The bytes are copied straight into
    // the host's struct, so its layout in resident/state.h must be the same here as in the
    // program.
    m.read(p.sym("drive_table") + k * sizeof(drive_rec), &r, sizeof r);
    uint32_t cds = d.cds(r.drive_no);
    driver_rec drv;
    m.read(p.sym("driver_table") + r.driver_idx * sizeof(driver_rec), &drv, sizeof drv);
    std::string name;
    // A DOS device header holds the name at offset 10 as eight characters padded with blanks and
    // without a terminator, hence the fixed count.
    for (int i = 0; i < 8; ++i) name += char(m.rd8(lin(drv.dev_header.seg, drv.dev_header.off) + 10 + i));
    // The path field fills the first 67 bytes of a CDS entry, so the flags word follows at 43h.
    // The word at 4Fh is the offset of the backslash that stands for the root in that path.
    std::printf("  %c:      %-9s %s   %-10u %-9s %u\n", 'A' + r.drive_no, m.read_str(cds, 67).c_str(),
                hex4(m.rd16(cds + 0x43)).c_str(), m.rd16(cds + 0x4F), name.c_str(), r.unit);
  }
  uint32_t kept = copy_paras(p, p.copies().back());
  std::printf("Resident: %u paragraphs (%u bytes) at %s:0000; program data up to %u bytes\n", kept, kept * 16,
              hex4(p.copies().back()).c_str(), p.resident_bytes());
  std::printf("INT 2Fh chain:");
  // Follows the interrupt from the current vector towards DOS. Each address inside a resident copy
  // leads to the handler that copy saved; the first address outside them ends the walk. The limit
  // of 16 hops keeps a chain that loops back on itself from hanging the report.
  uint16_t seg = m.vector_seg(0x2F), off = m.vector_off(0x2F);
  for (int guard = 0; guard < 16; ++guard) {
    std::printf(" %s:%s", hex4(seg).c_str(), hex4(off).c_str());
    int copy = -1;
    for (size_t i = 0; i < p.copies().size(); ++i) {
      uint16_t psp = p.copies()[i];
      // Compared as linear addresses because different pairs can name the same byte: 1234:0010 and
      // 1235:0000 are both 12350h. A copy whose block is gone has length 0 and so matches nothing.
      if (lin(seg, off) >= lin(psp, 0) && lin(seg, off) < lin(psp, 0) + copy_paras(p, psp) * 16u) copy = int(i);
    }
    if (copy < 0) {
      std::printf(seg == d.int2f_seg() && off == d.int2f_off() ? " (DOS)\n" : " (other)\n");
      return;
    }
    std::printf(" (Vantorix, PSP %s) ->", hex4(p.copies()[size_t(copy)]).c_str());
    // The copy index is needed because each resident copy holds its own saved vector; without it
    // every hop could read the same one.
    farptr prev = p.read<farptr>("prev_int2f", copy);
    seg = prev.seg, off = prev.off;
  }
  // Reached only when the hops run out, as the normal end of the chain returns from inside the
  // loop.
  std::printf("\n");
}

// Sets the program's view beside the simulator's: the line for each letter comes from the resident
// drive table, the tracks below it from the disc now in the unit. Like show_resident(), it needs a
// resident copy to read from.
void show_info(pc& p) {
  machine& m = p.mach();
  uint16_t count = p.read<uint16_t>("drive_count");
  std::printf("Drives:\n");
  for (uint16_t k = 0; k < count; ++k) {
    drive_rec r;
    m.read(p.sym("drive_table") + k * sizeof(drive_rec), &r, sizeof r);
    cdrom_driver* drv = nullptr;
    driver_rec dr;
    m.read(p.sym("driver_table") + r.driver_idx * sizeof(driver_rec), &dr, sizeof dr);
    // The program's record holds a pointer to the device header, not a name, so the simulated
    // driver is found by its header segment. With no match drv stays null, which prints as "?" and
    // "no disc".
    for (auto& d : p.cdroms())
      if (d->header_seg() == dr.dev_header.seg) drv = d.get();
    static const char* formats[] = {"not recognised", "ISO 9660", "High Sierra"};
    // A label that fills all 11 bytes may have no terminator, so the length is bounded here.
    std::string label(r.root.name, strnlen(r.root.name, 11));
    std::printf("  %c: %s unit %u: %s, label \"%s\", block size %u, root extent %u (%u bytes), base sector %u\n",
                'A' + r.drive_no, drv ? drv->name().c_str() : "?", r.unit, formats[r.vol_format < 3 ? r.vol_format : 0],
                label.c_str(), r.sector_size, r.root.extent, r.root.size, r.base_sector);
    // The order protects the calls: the driver must be known and the unit within its range before
    // unit() is asked whether a disc is in.
    if (drv && r.unit < drv->unit_count() && drv->unit(r.unit).disc_in) {
      for (auto& t : drv->unit(r.unit).disc_in->tracks())
        std::printf("      track %2u %s start %u, %u sectors\n", t.number, t.data ? "data " : "audio", t.start,
                    t.length);
    } else {
      std::printf("      no disc\n");
    }
  }
}

// The memory arena as DOS's MEM /C would show it.
void show_memory(pc& p) {
  std::printf("Memory arena:\n  MCB   owner  paragraphs  bytes   name\n");
  for (const auto& mcb : p.kernel().arena()) {
    // Owner 0 marks a free block and 8 one that belongs to DOS; any other value is the owning
    // program's PSP segment.
    std::string owner = mcb.owner == 0 ? "free" : mcb.owner == 8 ? "DOS" : hex4(mcb.owner);
    std::printf("  %s  %-5s  %10u  %6u  %s\n", hex4(mcb.seg).c_str(), owner.c_str(), mcb.paras, mcb.paras * 16u,
                mcb.name.c_str());
  }
}

void show_log(pc& p) {
  for (auto& d : p.cdroms()) {
    std::printf("Requests to %s: %zu\n", d->name().c_str(), d->log.size());
    for (auto& q : d->log) {
      // Only IOCTL input (3) and READ LONG (128) print their extra fields; other commands show
      // just the number and status. Statuses stay in hex because they are bit fields.
      if (q.command == 3)
        std::printf("  unit %u IOCTL input code %02Xh, %u bytes -> status %s\n", q.unit, q.ioctl_code, q.count,
                    hex4(q.status).c_str());
      else if (q.command == 128)
        std::printf("  unit %u READ LONG sector %u x %u -> status %s\n", q.unit, q.start, q.count,
                    hex4(q.status).c_str());
      else
        std::printf("  unit %u command %02Xh -> status %s\n", q.unit, q.command, hex4(q.status).c_str());
    }
  }
  if (xms_driver* x = p.xms()) {
    std::printf("Calls of the XMS driver: %zu (%zu moves, %llu bytes moved)\n", x->log.size(), x->count(0x0B),
                (unsigned long long)x->bytes_moved);
    for (auto& c : x->log) std::printf("  %s\n", x->describe(c).c_str());
  }
}

// Serves both run and info. The program's output comes first and the report after it, and the
// program's exit code is passed on whether or not it stayed resident.
int cmd_run(options& o, bool info) {
  pc p(o.cfg);
  setup(p, o);
  run_result r = p.run(join(o.args), o.lh);
  std::fputs(r.output.c_str(), stdout);
  std::printf("--- exit code %u%s\n", r.exit_code, r.resident ? ", stayed resident" : "");
  // The reports read tables and a PSP that exist only while a copy is resident, so they must stay
  // inside this test.
  if (r.resident) {
    show_resident(p);
    if (info) show_info(p), show_memory(p);
  }
  if (o.log) show_log(p);
  return r.exit_code;
}

// Lines of a script file; a missing file was refused before the PC started.
std::vector<std::string> script_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

int cmd_shell(options& o) {
  pc p(o.cfg);
  setup(p, o);
  // A prompt is shown only when no commands were given by option and standard input is a terminal.
  // have_commands is tested rather than the text, so an empty -c still counts as given.
  bool interactive = !o.have_commands && o.script.empty() && ::isatty(0);
  shell_config sc;
  // A terminal already shows what is typed; commands from an option, file or pipe are echoed so
  // that the output can be followed.
  sc.echo = !interactive;
  sc.progress = ::isatty(1);
  if (interactive) sc.command_steps = 0;  // whoever typed the command can stop it
  sc.timing = o.timing_lines;
  shell sh(p, std::cout, sc);
  if (o.log) sh.set_trace(true);
  // The result is not tested: the session goes on after a refused installation, so commands can
  // still be tried on the PC. cmd_demo() stops at that point instead.
  if (!o.no_start) sh.install(join(o.args), o.lh);
  if (o.have_commands) {
    sh.run_lines(split_commands(o.commands));
  } else if (!o.script.empty()) {
    sh.run_lines(script_lines(o.script));
  } else if (!interactive) {
    // Piped input is read to its end before the first command runs, so a pipe that stays open
    // holds back the whole session.
    std::vector<std::string> lines;
    for (std::string l; std::getline(std::cin, l);) lines.push_back(l);
    sh.run_lines(lines);
  } else {
    while (!sh.exited()) {
      sh.show_prompt();
      std::string l;
      // End of input at the prompt ends the session like EXIT; the newline keeps the host's next
      // prompt off this line.
      if (!std::getline(std::cin, l)) {
        std::cout << "\n";
        break;
      }
      sh.execute(l);
    }
  }
  std::cout << std::flush;
  return sh.failed() ? 1 : 0;
}

// The demo: the sample disc, the program installed, a short session through
// the shell, and the copies compared with the files the disc was built from.
int cmd_demo(options& o) {
  // Builds its own fixed PC instead of calling setup(): the kernel settings, clock, timing and
  // --log apply, while the lists of drivers, discs, modes and disks are not consulted.
  pc p(o.cfg);
  p.mach().clock.set_instructions_per_second(o.cpu_rate);
  if (o.stop_clock) p.mach().clock.stop();
  cdrom_driver& d = p.add_cdrom("MSCD001", 1);
  d.timing = o.timing;
  d.unit(0).insert(make_iso_disc(build_sample_disc()));
  temp_dir host;
  shell_config sc;
  sc.progress = ::isatty(1);
  shell sh(p, std::cout, sc);
  if (o.log) sh.set_trace(true);
  // Without a claimed drive letter the commands below would have no disc to work on, so the demo
  // ends here.
  if (!sh.install("/D:MSCD001")) return 1;
  sh.run_lines(demo_commands(host.path()));
  // SAMPLE is compared as a whole tree; README.TXT lies beside it in the host folder and is
  // compared separately below.
  std::vector<std::string> diffs = compare_tree(sample_tree(), host / "SAMPLE");
  std::ifstream readme(host / "README.TXT", std::ios::binary);
  // Binary mode keeps the bytes exact. If the copy is missing, the stream yields an empty string,
  // which then shows up as a difference from a non-empty source.
  std::string copied{std::istreambuf_iterator<char>(readme), {}};
  const iso_node tree = sample_tree();
  // Relies on the README being the first child of the sample tree; reordering that tree would
  // compare the wrong file. at() throws on an empty tree, which main reports.
  const iso_node& readme_node = tree.children.at(0);
  if (copied != std::string(readme_node.data.begin(), readme_node.data.end())) diffs.push_back("README.TXT differs");
  std::cout << "\n--- " << host.path() << " compared with the sample disc's source: "
            << (diffs.empty() ? "every file identical" : std::to_string(diffs.size()) + " difference(s)") << "\n";
  for (const auto& l : diffs) std::cout << "    " << l << "\n";
  return sh.failed() || !diffs.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before parse(), which would reject these words as unknown commands. Only the first
  // argument is looked at.
  if (argc >= 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help"))) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  try {
    options o = parse(argc, argv);
    // Only an explicit --com on the emulated CPU is checked, since the native build does not run
    // the file. Both files are tried, because the reports look up the program's variables by
    // symbol.
    if (o.cfg.be == backend::cpu && !o.cfg.com_path.empty()) {
      check_readable(o.cfg.com_path, "program");
      check_readable(o.cfg.sym_path, "symbol file");
    }
    if (o.command == "run") return cmd_run(o, false);
    if (o.command == "info") return cmd_run(o, true);
    if (o.command == "shell") {
      if (!o.script.empty()) check_readable(o.script, "script");
      return cmd_shell(o);
    }
    // parse() has already refused other commands, so demo is the one left.
    return cmd_demo(o);
  } catch (const std::exception& e) {
    // Exceptions that escape the commands end as a one-line message with exit code 2. Calls to
    // die() further down do not pass through here, as they exit instead of throwing.
    die(e.what());
  } catch (...) {
    die("internal error");
  }
}
