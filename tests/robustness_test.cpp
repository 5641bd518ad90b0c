// Damaged discs: whatever the volume descriptor, the path table and the root
// directory hold, start-up, the mount and the extension functions answer
// without a stray write, a runaway loop or a crash.
#include <gtest/gtest.h>

#include <random>

#include "rig/images/builder.h"
#include "scenario.h"
#include "volume/volume.h"

namespace {

using namespace vtx_test;
using rig::lin;

class DamagedDiscs : public on_both {};
VTX_ON_BOTH(DamagedDiscs);

// The sample disc with bytes of its descriptor, path table and root
// directory overwritten at random (the same damage on every run).
std::vector<uint8_t> damaged(const std::vector<uint8_t>& base, std::mt19937& rng) {
  std::vector<uint8_t> img = base;
  const size_t from = 16 * 2048, span = 8 * 2048;
  int bytes = 1 + int(rng() % 48);
  for (int i = 0; i < bytes; ++i) img[from + rng() % span] = uint8_t(rng());
  // Now and then a field the reader trusts gets an extreme value.
  const size_t fields[] = {128, 132, 140, 156 + 2, 156 + 10};  // block size, path table size and place, root
  if (rng() % 3 == 0) {
    size_t f = from + fields[rng() % 5];
    uint32_t v = rng() % 2 ? 0xFFFFFFFFu : uint32_t(rng());
    for (int k = 0; k < 4; ++k) img[f + size_t(k)] = uint8_t(v >> (8 * k));
  }
  return img;
}

TEST_P(DamagedDiscs, AnswerWithoutFaults) {
  const std::vector<uint8_t> base = rig::build_sample_disc();
  std::mt19937 rng(20261220);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    rig::pc p(config());
    p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(damaged(base, rng)));
    auto r = p.run("/D:MSCD001");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    uint16_t seg = p.kernel().caller_seg();
    uint16_t off = uint16_t(p.kernel().caller_buffer() - lin(seg, 0));
    for (uint16_t ax : {0x1502, 0x1503, 0x1504, 0x1505, 0x1505, 0x1508}) {
      cpu_regs q;
      q.set_ax(ax);
      q.set_cx(3);
      q.set_dx(uint16_t(rng() % 4));
      q.set_di(uint16_t(rng() % 64));
      q.es = seg;
      q.set_bx(off);
      EXPECT_NO_THROW(p.int2f(q));
    }
    if (GetParam() == backend::native) {
      // The path table is only read through lookups: try a few.
      p.in_program([&] {
        cur_drive = 0;
        EXPECT_NO_THROW(pt_lookup("DOCS       ", 1));
        EXPECT_NO_THROW(pt_lookup("???????????", 1));
        EXPECT_NO_THROW(pt_lookup("LEVEL2     ", 5));
      });
    }
  }
}

}  // namespace
