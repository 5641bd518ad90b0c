// The multiplex entry as every caller in the system meets it: a call that is
// not ours reaches the previous handler after a handful of instructions with
// nothing changed, a served call gives back only its results, and the busy
// flag never outlives a call. Also the watch on the private stack that runs
// after every test of this suite.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rig/images/builder.h"
#include "rig/images/disc.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::lin;

// ------------------------------------------------------------ stack watch

// A scenario that runs more than this deep on the 4000-byte private stack
// leaves too little for a driver that uses the caller's stack, or for a
// deeper path than the tests reached.
constexpr unsigned stack_limit = 3000;

// Every test is a scenario: each pc it destroys hands in how deep the
// private stacks of its copies were used (rig::stack_record); a test whose
// scenario went deeper than the limit fails, naming the figure. Installed
// at static initialisation, so it watches every test linked into this
// program without the test doing anything.
class stack_watch : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& t) override {
    rig::stack_record::begin_scenario(std::string(t.test_suite_name()) + "." + t.name());
  }
  // Runs before the result printer sees the end of the test, so the failure
  // belongs to the test.
  void OnTestEnd(const ::testing::TestInfo&) override {
    unsigned used = rig::stack_record::scenario_peak();
    if (used > stack_limit)
      ADD_FAILURE() << "the private stack was used " << used << " bytes deep, more than " << stack_limit << " of "
                    << private_stack_size;
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    rig::stack_use top = rig::stack_record::largest();
    if (top.bytes)
      std::printf("[ stack    ] deepest private-stack use: %u of %d bytes, in %s\n", top.bytes, private_stack_size,
                  top.scenario.c_str());
  }
};

[[maybe_unused]] const bool stack_watch_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new stack_watch);
  return true;
}();

// ------------------------------------------------------------ fixture

// D: on unit 0 of MSCD001 with the sample disc, and a spy on the chain
// below the program (the program's prev_int2f).
struct entry_pc {
  rig::pc p;
  chain_spy spy;
  uint16_t letter = 0;
  explicit entry_pc(rig::pc_config c) : p(c), spy(p) {
    p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(rig::build_sample_disc()));
    EXPECT_EQ(p.run("/D:MSCD001").exit_code, 0);
    letter = drive(p, 0).drive_no;
  }
  uint16_t busy() { return p.read<uint16_t>("busy_flag"); }
  std::vector<uint8_t> resident_data() {
    std::vector<uint8_t> v(p.resident_bytes());
    p.mach().read(lin(p.copies().back(), 0), v.data(), v.size());
    return v;
  }
};

// What INT 2Fh leaves in the live FLAGS: IF and TF clear.
uint16_t after_int(uint16_t flags) { return uint16_t(flags & ~0x0300); }

class Entry : public on_both {};
VTX_ON_BOTH(Entry);

// ------------------------------------------------------------ tests

// The instruction count of a call is every instruction it ran, also of
// blocks the emulated CPU translated while counting was off (the same call
// made uncounted just before): it equals the clock's count, which charges
// each block as it runs.
TEST_P(Entry, CountedInstructionsAreEveryInstructionRun) {
  if (GetParam() != backend::cpu) GTEST_SKIP() << "the native build runs no emulated instructions";
  entry_pc x(config());
  rig::machine& m = x.p.mach();
  for (uint16_t ax : {0x1500, 0x1100, 0x1502, 0x150C, 0x1505, 0x1500}) {
    SCOPED_TRACE(testing::Message() << std::hex << ax);
    x.p.int2f(marked_regs(ax));  // uncounted: its blocks are translated now
    uint64_t clock0 = m.clock.instructions();
    m.count_instructions = true;
    m.instructions = 0;
    x.p.int2f(marked_regs(ax));
    m.count_instructions = false;
    EXPECT_GT(m.instructions, 50u);
    EXPECT_EQ(m.instructions, m.clock.instructions() - clock0);
  }
}

// AH other than 11h and 15h, the neighbours of both included: the previous
// handler sees every register (32 bits), SS:ESP, and the live FLAGS as the
// INT left them, over the caller's own interrupt frame; the program's data
// does not change; and on the CPU the handler runs at most 8 instructions
// of its own for it.
TEST_P(Entry, APassedOnCallReachesThePreviousHandlerAtOnceAndUntouched) {
  entry_pc x(config());
  rig::machine& m = x.p.mach();
  const farptr prev = x.p.read<farptr>("prev_int2f");
  const uint16_t prev_seg = prev.seg, prev_off = prev.off;
  const uint16_t own_seg = m.vector_seg(0x2F), own_off = m.vector_off(0x2F);
  ASSERT_EQ(prev_seg, x.spy.seg);
  ASSERT_EQ(prev_off, 0);
  auto counted = [&](const cpu_regs& in) {
    m.count_instructions = true;
    m.instructions = 0;
    x.p.int2f(in);
    m.count_instructions = false;
    return m.instructions;
  };
  for (uint16_t ax : {0x4300, 0x1000, 0x1200, 0x1400, 0x1600, 0x0111, 0x0115, 0x5111, 0x9515, 0xB700, 0x1611}) {
    SCOPED_TRACE(testing::Message() << std::hex << ax);
    cpu_regs in = marked_regs(ax);
    in.ss = x.p.kernel().caller_seg();
    in.esp = (in.esp & 0xFFFF0000u) | x.p.kernel().caller_sp();
    std::vector<uint8_t> data = x.resident_data();
    int before = x.spy.calls;
    uint64_t n = counted(in);
    ASSERT_EQ(x.spy.calls, before + 1);
    const cpu_regs& seen = x.spy.seen;
    expect_passed_on_regs(seen, in);
    EXPECT_EQ(seen.flags, after_int(in.flags));
    uint32_t frame = lin(seen.ss, seen.sp());
    EXPECT_EQ(m.rd16(frame), m.trap_off());
    EXPECT_EQ(m.rd16(frame + 2), m.trap_seg());
    EXPECT_EQ(x.spy.seen_frame_flags, in.flags);
    EXPECT_EQ(x.resident_data(), data) << "nothing of the program changes for a call that is not its own";

    if (GetParam() == backend::cpu) {
      // The rig's own stubs (the spy's gate, DOS's end of the chain, the
      // return trap), counted by calling the previous handler directly.
      m.set_vector(0x2F, prev_seg, prev_off);
      uint64_t stubs = counted(in);
      m.set_vector(0x2F, own_seg, own_off);
      EXPECT_LE(n - stubs, 8u) << "instructions of the handler itself";
      RecordProperty("passed_on_instructions", int(n - stubs));
    }
  }
}

// A passed-on call, a served call that the program declines, and a call
// passed on for not being ours must each leave busy_flag clear: the served
// call after them is answered. A left-over busy flag would pass on every
// later call and the program would stop answering.
TEST_P(Entry, NoCallLeavesTheBusyFlagSet) {
  entry_pc x(config());
  struct step {
    uint16_t ax;
    bool served;
  };
  const step steps[] = {{0x4300, false}, {0x1100, false}, {0x150C, true}, {0x1506, false}, {0x150C, true},
                        {0x1101, false}, {0x1230, false}, {0x1500, true}, {0x1100, false}, {0x150C, true}};
  for (const step& s : steps) {
    SCOPED_TRACE(testing::Message() << std::hex << s.ax);
    int before = x.spy.calls;
    cpu_regs in = marked_regs(s.ax);
    cpu_regs out = x.p.int2f(in);
    EXPECT_EQ(x.busy(), 0);
    EXPECT_EQ(x.spy.calls - before, s.served ? 0 : 1);
    if (s.ax == 0x150C) {
      EXPECT_EQ(out.bx(), 0x020A);
    }
    if (s.ax == 0x1500) {
      EXPECT_EQ(out.bx(), 1);
      EXPECT_EQ(out.cx(), x.letter);
    }
    if (!s.served) {
      EXPECT_EQ(x.spy.seen.eax, in.eax);
      EXPECT_EQ(x.spy.seen.ebx, in.ebx);
    }
  }
}

// The register audit: what the caller has after the INT, all 32 bits of
// every general register, the segment registers, SS:ESP and the flags, for a
// passed-on call, a declined one, a served one and the two services that
// write far memory (FS is their far segment). A served call may change only
// AX, BX, CX, DX (low halves) and CF; a passed-on one reaches the previous
// handler with nothing changed.
TEST_P(Entry, EveryRegisterComesBackAsTheCallerHadIt) {
  entry_pc x(config());
  rig::machine& m = x.p.mach();
  const uint16_t seg = x.p.kernel().caller_seg();
  const uint16_t buf = uint16_t(x.p.kernel().caller_buffer() - lin(seg, 0));
  const std::vector<uint8_t> disc = rig::build_sample_disc();
  struct audit_case {
    const char* what;
    uint16_t ax, cx, dx, si, di;
    bool served;
    uint16_t want_ax;
    int want_cf;      // -1: the service's own business
    uint32_t sector;  // landed in ES:BX; 0 none
  };
  const audit_case cases[] = {
      {"4300h, not ours", 0x4300, 0, 0, 0, 0, false, 0, -1, 0},
      {"1100h, declined", 0x1100, 0, 0, 0, 0, false, 0, -1, 0},
      {"150Ch, version", 0x150C, 0, 0, 0, 0, true, 0x150C, -1, 0},
      {"1505h, primary descriptor", 0x1505, x.letter, 0, 0, 0, true, 1, 0, 16},
      {"1508h, absolute read", 0x1508, x.letter, 2, 0, 16, true, 0, 0, 16},
      {"1505h, bad drive", 0x1505, 1, 0, 0, 0, true, 15, 1, 0},
  };
  for (const audit_case& c : cases) {
    SCOPED_TRACE(c.what);
    m.write(x.p.kernel().caller_buffer(), std::vector<uint8_t>(4096, 0xEE).data(), 4096);
    cpu_regs in = marked_regs(c.ax);
    in.ss = seg;
    in.esp = (in.esp & 0xFFFF0000u) | x.p.kernel().caller_sp();
    in.es = seg;
    in.set_bx(buf);
    in.set_cx(c.cx), in.set_dx(c.dx), in.set_si(c.si), in.set_di(c.di);
    int before = x.spy.calls;
    cpu_regs out = x.p.int2f(in);
    EXPECT_EQ(x.busy(), 0);
    if (!c.served) {
      ASSERT_EQ(x.spy.calls, before + 1);
      const cpu_regs& seen = x.spy.seen;
      expect_passed_on_regs(seen, in);
      EXPECT_EQ(seen.flags, after_int(in.flags));
      EXPECT_EQ(x.spy.seen_frame_flags, in.flags);
      continue;
    }
    EXPECT_EQ(x.spy.calls, before);
    EXPECT_EQ(out.ax(), c.want_ax);
    if (c.want_cf >= 0) {
      EXPECT_EQ(out.cf(), c.want_cf == 1);
    }
    EXPECT_EQ(out.eax >> 16, in.eax >> 16);
    EXPECT_EQ(out.ebx >> 16, in.ebx >> 16);
    EXPECT_EQ(out.ecx >> 16, in.ecx >> 16);
    EXPECT_EQ(out.edx >> 16, in.edx >> 16);
    EXPECT_EQ(out.esi, in.esi);
    EXPECT_EQ(out.edi, in.edi);
    EXPECT_EQ(out.ebp, in.ebp);
    EXPECT_EQ(out.ds, in.ds);
    EXPECT_EQ(out.es, in.es);
    EXPECT_EQ(out.fs, in.fs);
    EXPECT_EQ(out.gs, in.gs);
    EXPECT_EQ(out.ss, in.ss);
    EXPECT_EQ(out.esp, in.esp);
    EXPECT_EQ(out.flags & ~1u, in.flags & ~1u) << "every flag but CF the caller's own, IF and DF included";
    if (c.sector) {
      std::vector<uint8_t> got(2048);
      m.read(x.p.kernel().caller_buffer(), got.data(), got.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), disc.begin() + long(c.sector) * 2048));
    }
  }
}

// The high-water mark of the private stack (CPU backend, where the services
// run on it): nothing before the first served call, nothing for a passed-on
// call, a figure for each copy that served, handed to the record when the
// PC goes; a removed copy's reused memory is not mistaken for stack use.
TEST(StackWatch, MeasuresEachCopyAndOnlyWhileItsMemoryIsItsOwn) {
  rig::pc_config c;
  unsigned deepest = 0;
  {
    rig::pc p(c);
    p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(rig::build_sample_disc()));
    ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
    chain_spy later(p);                           // a program hooked in between hides the first copy from start-up
    ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);  // a second copy, first in the chain
    EXPECT_EQ(p.stack_used(0), 0u) << "installation does not run on the private stack";
    EXPECT_EQ(p.stack_used(1), 0u);
    p.int2f(marked_regs(0x4300));
    EXPECT_EQ(p.stack_used(1), 0u) << "a passed-on call does not reach the private stack";
    p.int2f(marked_regs(0x150C));
    unsigned served = p.stack_used(1);
    EXPECT_GT(served, 0u);
    EXPECT_EQ(p.stack_used(0), 0u) << "the older copy did not serve";
    // The older copy serves while the newer one is busy.
    cpu_regs rd = marked_regs(0x1508);
    rd.set_cx(drive(p, 0, 0).drive_no), rd.set_dx(4), rd.set_si(0), rd.set_di(16);
    rd.es = p.kernel().caller_seg();
    rd.set_bx(uint16_t(p.kernel().caller_buffer() - lin(rd.es, 0)));
    p.mach().wr16(p.sym("busy_flag", 1), 1);
    EXPECT_FALSE(p.int2f(rd).cf());
    p.mach().wr16(p.sym("busy_flag", 1), 0);
    unsigned older = p.stack_used(0);
    EXPECT_GT(older, served) << "an absolute read goes through the driver, deeper than the version";
    EXPECT_LT(older, stack_limit);
    // The newer copy comes off (on its own stack) and its block is given to
    // a program that fails at start-up: the record keeps the figure the
    // copy reached.
    EXPECT_EQ(p.int2f(marked_regs(0x1104)).ax(), 0);
    deepest = std::max({served, older, p.stack_used(1)});
    EXPECT_EQ(p.run("/N:x").exit_code, 1);
    EXPECT_EQ(rig::stack_record::scenario_peak(), 0u) << "handed in when the PC goes, not before";
  }
  EXPECT_EQ(rig::stack_record::scenario_peak(), deepest);
  EXPECT_GE(rig::stack_record::largest().bytes, deepest);
}

}  // namespace
