// Measures what the program costs: instructions per multiplex call on the
// emulated CPU, driver requests per operation, resident size, and how deep
// the private stack was used. Prints a table; asserts nothing.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "resident/state.h"
#include "rig/images/builder.h"
#include "rig/pc.h"

using namespace rig;

namespace {

struct row {
  std::string what;
  uint64_t instructions;
  size_t requests;
};

uint64_t count(pc& p, const std::function<void()>& f) {
  p.mach().count_instructions = true;
  p.mach().instructions = 0;
  f();
  p.mach().count_instructions = false;
  return p.mach().instructions;
}

size_t requests(pc& p) {
  size_t n = 0;
  for (auto& d : p.cdroms()) n += d->log.size();
  return n;
}

cpu_regs regs(uint16_t ax) {
  cpu_regs r;
  r.set_ax(ax);
  return r;
}

}  // namespace

int main() {
  pc p;
  cdrom_driver& drv = p.add_cdrom("MSCD001", 1);
  drv.unit(0).insert(make_iso_disc(build_sample_disc()));
  run_result r = p.run("/D:MSCD001");
  if (!r.resident) {
    std::fprintf(stderr, "install failed: %s\n", r.output.c_str());
    return 1;
  }
  uint16_t letter = p.read<drive_rec>("drive_table").drive_no;
  uint32_t buf = p.kernel().caller_buffer();
  uint16_t seg = p.kernel().caller_seg();
  std::vector<row> rows;
  auto measure = [&](const std::string& what, const std::function<void()>& f) {
    size_t before = requests(p);
    uint64_t n = count(p, f);
    rows.push_back({what, n, requests(p) - before});
  };

  measure("INT 2Fh AX=4300h, not ours: passed on", [&] { p.int2f(regs(0x4300)); });
  {
    // The same call made straight to the previous handler counts the rig's
    // own stubs (DOS's end of the chain, the return trap); the difference is
    // what the program's entry costs every multiplex call that is not its own.
    uint64_t with_entry = rows.back().instructions;
    uint16_t seg = p.mach().vector_seg(0x2F), off = p.mach().vector_off(0x2F);
    farptr prev = p.read<farptr>("prev_int2f");
    p.mach().set_vector(0x2F, prev.seg, prev.off);
    uint64_t stubs = count(p, [&] { p.int2f(regs(0x4300)); });
    p.mach().set_vector(0x2F, seg, off);
    rows.push_back({"  of which the entry's own, before the previous handler", with_entry - stubs, 0});
  }
  measure("INT 2Fh AX=1100h, installation check: passed on", [&] { p.int2f(regs(0x1100)); });
  measure("INT 2Fh AX=1123h, qualify (not served yet): passed on", [&] { p.int2f(regs(0x1123)); });
  measure("INT 2Fh AX=150Ch, version: served", [&] { p.int2f(regs(0x150C)); });
  measure("INT 2Fh AX=150Bh, drive check: served", [&] {
    cpu_regs q = regs(0x150B);
    q.set_cx(letter);
    p.int2f(q);
  });
  measure("INT 2Fh AX=1505h, volume descriptor 0", [&] {
    cpu_regs q = regs(0x1505);
    q.set_cx(letter);
    q.es = seg;
    q.set_bx(uint16_t(buf - lin(seg, 0)));
    p.int2f(q);
  });
  measure("INT 2Fh AX=1508h, absolute read of 16 sectors", [&] {
    cpu_regs q = regs(0x1508);
    q.set_cx(letter);
    q.set_dx(16);
    q.es = seg;
    q.set_bx(uint16_t(buf - lin(seg, 0)));
    p.int2f(q);
  });

  std::printf("%-56s %12s %9s\n", "operation (CPU backend, VANTORIX.COM)", "instructions", "requests");
  for (auto& x : rows)
    std::printf("%-56s %12llu %9zu\n", x.what.c_str(), (unsigned long long)x.instructions, x.requests);

  // A mount at start-up: the whole installation with /D (one mount) and
  // without it (no mount); the difference is the mount.
  for (const char* args : {"/D:MSCD001", ""}) {
    pc q;
    cdrom_driver& d = q.add_cdrom("MSCD001", 1);
    d.unit(0).insert(make_iso_disc(build_sample_disc()));
    uint64_t n = count(q, [&] { q.run(args); });
    std::printf("%-56s %12llu %9zu\n",
                *args ? "start-up with /D:MSCD001 (attach and one mount)" : "start-up without /D (attach, no mount)",
                (unsigned long long)n, d.log.size());
  }

  std::printf("\nresident size: %u bytes of program data from the PSP, %u paragraphs kept (%u bytes)\n",
              p.resident_bytes(), r.kept_paras, r.kept_paras * 16u);
  std::printf("private stack: %u of %d bytes used by the calls above\n", p.stack_used(), private_stack_size);
  return 0;
}
