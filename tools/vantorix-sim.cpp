// vantorix-sim: runs VANTORIX.COM (or the native build of the same sources)
// in a simulated DOS PC whose CD-ROM drives are backed by disc images.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "resident/state.h"
#include "rig/images/builder.h"
#include "rig/pc.h"

using namespace rig;

namespace {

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
  demo    a built-in sample disc in MSCD001 unit 0: install, show the drive
          and the CD-ROM extension API's answers
  help    this text (also -h, --help)

Options:
  --dos VERSION         DOS version the kernel reports (default 6.22); 3.30,
                        3.31, 4.00, 5.00, 6.22 are served, others (2.11, 3.20,
                        7.10) are refused by the program
  --lastdrive X         LASTDRIVE letter, the number of CDS entries (default E)
  --driver NAME:UNITS   a CD-ROM device driver loaded from CONFIG.SYS with this
                        many units (repeatable; default MSCD001:1)
  --cd DRIVER:UNIT=IMAGE
                        the disc in that unit: a plain ISO 9660 or High Sierra
                        image, a .cue sheet with BIN files, a .trk track file,
                        or "empty" (repeatable)
  --native              run the native build of the program instead of the
                        binary on the emulated CPU
  --freedos             FreeDOS kernel behaviour instead of MS-DOS
  --log                 print every CD-ROM driver request
  --com PATH            another VANTORIX.COM (with PATH's .SYM beside it)

Examples:
  vantorix-sim demo
  vantorix-sim run -- /D:MSCD001 /L:E
  vantorix-sim info --driver MSCD001:2 --cd MSCD001:0=game.cue -- /D:MSCD001
)";

struct options {
  std::string command;
  pc_config cfg;
  std::vector<std::pair<std::string, int>> drivers;
  std::vector<std::tuple<std::string, int, std::string>> discs;
  std::vector<std::string> args;
  bool log = false;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "vantorix-sim: %s\n", msg.c_str());
  std::exit(2);
}

options parse(int argc, char** argv) {
  options o;
  if (argc < 2) die("no command; see vantorix-sim --help");
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--") {
      for (++i; i < argc; ++i) o.args.push_back(argv[i]);
    } else if (a == "--dos") {
      std::string v = value();
      unsigned major = 0, minor = 0;
      if (std::sscanf(v.c_str(), "%u.%u", &major, &minor) != 2 || major > 255 || minor > 255)
        die("bad --dos version " + v);
      o.cfg.dos.major = uint8_t(major), o.cfg.dos.minor = uint8_t(minor);
    } else if (a == "--lastdrive") {
      std::string v = value();
      if (v.size() != 1 || !std::isalpha(uint8_t(v[0]))) die("bad --lastdrive " + v);
      o.cfg.dos.lastdrive = char(std::toupper(uint8_t(v[0])));
    } else if (a == "--driver") {
      std::string v = value();
      auto colon = v.find(':');
      int units = colon == std::string::npos ? 1 : std::atoi(v.c_str() + colon + 1);
      if (colon == 0 || units < 0 || units > 255) die("bad --driver " + v);
      o.drivers.emplace_back(v.substr(0, colon), units);
    } else if (a == "--cd") {
      std::string v = value();
      auto colon = v.find(':'), eq = v.find('=');
      if (colon == std::string::npos || eq == std::string::npos || eq < colon) die("bad --cd " + v);
      o.discs.emplace_back(v.substr(0, colon), std::atoi(v.substr(colon + 1, eq - colon - 1).c_str()),
                           v.substr(eq + 1));
    } else if (a == "--native") {
      o.cfg.be = backend::native;
    } else if (a == "--freedos") {
      o.cfg.dos.flavour = kernel_flavour::freedos;
    } else if (a == "--log") {
      o.log = true;
    } else if (a == "--com") {
      o.cfg.com_path = value();
      o.cfg.sym_path = o.cfg.com_path.substr(0, o.cfg.com_path.find_last_of('.')) + ".SYM";
    } else {
      die("unknown option " + a + "; see vantorix-sim --help");
    }
  }
  return o;
}

std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

void setup(pc& p, options& o) {
  if (o.drivers.empty()) o.drivers.emplace_back("MSCD001", 1);
  for (auto& [name, units] : o.drivers) p.add_cdrom(name, units);
  for (auto& [drv, unit, image] : o.discs) {
    cdrom_driver& d = p.cdrom(drv);
    if (unit < 0 || unit >= d.unit_count()) die("no unit " + std::to_string(unit) + " on " + drv);
    if (image == "empty")
      d.unit(unit).eject();
    else
      d.unit(unit).insert(open_disc(image));
  }
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

void show_resident(pc& p) {
  dos& d = p.kernel();
  machine& m = p.mach();
  uint16_t count = p.read<uint16_t>("drive_count");
  std::printf("Claimed drive letters:\n  letter  CDS path  flags  backslash  driver    unit\n");
  for (uint16_t k = 0; k < count; ++k) {
    drive_rec r = p.read<drive_rec>("drive_table");
    m.read(p.sym("drive_table") + k * sizeof(drive_rec), &r, sizeof r);
    uint32_t cds = d.cds(r.drive_no);
    driver_rec drv;
    m.read(p.sym("driver_table") + r.driver_idx * sizeof(driver_rec), &drv, sizeof drv);
    std::string name;
    for (int i = 0; i < 8; ++i) name += char(m.rd8(lin(drv.dev_header.seg, drv.dev_header.off) + 10 + i));
    std::printf("  %c:      %-9s %s   %-10u %-9s %u\n", 'A' + r.drive_no, m.read_str(cds, 67).c_str(),
                hex4(m.rd16(cds + 0x43)).c_str(), m.rd16(cds + 0x4F), name.c_str(), r.unit);
  }
  uint32_t kept = 0;
  for (auto& mcb : d.arena())
    if (mcb.seg + 1 == p.copies().back()) kept = mcb.paras;
  std::printf("Resident: %u paragraphs (%u bytes) at %s:0000; program data up to %u bytes\n", kept, kept * 16,
              hex4(p.copies().back()).c_str(), p.resident_bytes());
  std::printf("INT 2Fh chain:");
  uint16_t seg = m.vector_seg(0x2F), off = m.vector_off(0x2F);
  for (int guard = 0; guard < 16; ++guard) {
    std::printf(" %s:%s", hex4(seg).c_str(), hex4(off).c_str());
    int copy = -1;
    for (size_t i = 0; i < p.copies().size(); ++i) {
      uint16_t psp = p.copies()[i];
      for (auto& mcb : d.arena())
        if (mcb.seg + 1 == psp && mcb.owner == psp && lin(seg, off) >= lin(psp, 0) &&
            lin(seg, off) < lin(psp, 0) + mcb.paras * 16u)
          copy = int(i);
    }
    if (copy < 0) {
      std::printf(seg == d.int2f_seg() && off == d.int2f_off() ? " (DOS)\n" : " (other)\n");
      return;
    }
    std::printf(" (Vantorix, PSP %s) ->", hex4(p.copies()[size_t(copy)]).c_str());
    farptr prev = p.read<farptr>("prev_int2f", copy);
    seg = prev.seg, off = prev.off;
  }
  std::printf("\n");
}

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
    for (auto& d : p.cdroms())
      if (d->header_seg() == dr.dev_header.seg) drv = d.get();
    static const char* formats[] = {"not recognised", "ISO 9660", "High Sierra"};
    std::string label(r.root.name, strnlen(r.root.name, 11));
    std::printf("  %c: %s unit %u: %s, label \"%s\", block size %u, root extent %u (%u bytes), base sector %u\n",
                'A' + r.drive_no, drv ? drv->name().c_str() : "?", r.unit, formats[r.vol_format < 3 ? r.vol_format : 0],
                label.c_str(), r.sector_size, r.root.extent, r.root.size, r.base_sector);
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
    std::string owner = mcb.owner == 0 ? "free" : mcb.owner == 8 ? "DOS" : hex4(mcb.owner);
    std::printf("  %s  %-5s  %10u  %6u  %s\n", hex4(mcb.seg).c_str(), owner.c_str(), mcb.paras, mcb.paras * 16u,
                mcb.name.c_str());
  }
}

void show_log(pc& p) {
  for (auto& d : p.cdroms()) {
    std::printf("Requests to %s: %zu\n", d->name().c_str(), d->log.size());
    for (auto& q : d->log) {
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
}

int cmd_run(options& o, bool info) {
  pc p(o.cfg);
  setup(p, o);
  run_result r = p.run(join(o.args));
  std::fputs(r.output.c_str(), stdout);
  std::printf("--- exit code %u%s\n", r.exit_code, r.resident ? ", stayed resident" : "");
  if (r.resident) {
    show_resident(p);
    if (info) show_info(p), show_memory(p);
  }
  if (o.log) show_log(p);
  return r.exit_code;
}

int cmd_demo(options& o) {
  pc p(o.cfg);
  cdrom_driver& d = p.add_cdrom("MSCD001", 1);
  d.unit(0).insert(make_iso_disc(build_sample_disc()));
  std::printf("C:\\> VANTORIX /D:MSCD001\n");
  run_result r = p.run("/D:MSCD001");
  std::fputs(r.output.c_str(), stdout);
  std::printf("--- exit code %u%s\n", r.exit_code, r.resident ? ", stayed resident" : "");
  if (!r.resident) return 1;
  show_resident(p);
  show_info(p);
  cpu_regs q;
  q.set_ax(0x1500);
  q.set_bx(0);
  q = p.int2f(q);
  std::printf("CD-ROM extension API: INT 2Fh AX=1500h -> %u drive(s) from %c:\n", q.bx(), 'A' + q.cx());
  q = cpu_regs{};
  q.set_ax(0x150C);
  q = p.int2f(q);
  std::printf("  AX=150Ch version %u.%02u\n", q.bx() >> 8, q.bx() & 0xFF);
  uint16_t letter = p.read<drive_rec>("drive_table").drive_no;
  q = cpu_regs{};
  q.set_ax(0x150B);
  q.set_cx(letter);
  q = p.int2f(q);
  std::printf("  AX=150Bh drive check %c: -> AX=%04X BX=%04X\n", 'A' + letter, q.ax(), q.bx());
  uint32_t buf = p.kernel().caller_buffer();
  q = cpu_regs{};
  q.set_ax(0x1505);
  q.set_cx(letter);
  q.set_dx(0);
  q.es = p.kernel().caller_seg();
  q.set_bx(uint16_t(buf - lin(q.es, 0)));
  q = p.int2f(q);
  if (!q.cf()) {
    std::string vol(reinterpret_cast<const char*>(p.mach().mem() + buf + 40), 32);
    std::printf("  AX=1505h volume descriptor 0: type %u, volume identifier \"%s\"\n", q.ax(),
                vol.substr(0, vol.find_last_not_of(' ') + 1).c_str());
  } else {
    std::printf("  AX=1505h failed with error %u\n", q.ax());
  }
  q = cpu_regs{};
  q.set_ax(0x1502);
  q.set_cx(letter);
  q.es = p.kernel().caller_seg();
  q.set_bx(uint16_t(buf - lin(q.es, 0)));
  q = p.int2f(q);
  std::printf("  AX=1502h copyright file \"%s\"\n", p.mach().read_str(buf, 38).c_str());
  if (o.log) show_log(p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help"))) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  options o = parse(argc, argv);
  try {
    if (o.command == "run") return cmd_run(o, false);
    if (o.command == "info") return cmd_run(o, true);
    if (o.command == "demo") return cmd_demo(o);
  } catch (const std::exception& e) {
    die(e.what());
  }
  die("unknown command " + o.command + "; see vantorix-sim --help");
}
