#include "rig/core/machine.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace rig;

// A gate reached through the IVT runs its host function and returns by its
// stub's IRET, with the flags the handler put in the interrupt frame.
TEST(Machine, GateThroughIvtReturnsWithFrameFlags) {
  machine m;
  m.set_cpu(make_stub_cpu());
  m.set_trap(0x0070, 0x0000);
  int calls = 0;
  m.place_gate(
      0x0070, 0x0010, gate_kind::iret,
      [&](cpu_regs& r) {
        ++calls;
        r.set_ax(0x1234);
        m.set_frame_cf(r, true);
        return gate_result::ret;
      },
      "test");
  m.set_vector(0x60, 0x0070, 0x0010);
  cpu_regs r;
  r.ss = 0x1000;
  r.esp = 0xFFFE;
  r.ebx = 0xDEAD0000;
  m.call_int(0x60, r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.ax(), 0x1234);
  EXPECT_TRUE(r.cf());
  EXPECT_EQ(r.sp(), 0xFFFE);
  EXPECT_EQ(r.ebx, 0xDEAD0000u);
}

// Guest code that a host gate calls while guest code is running (DOS serving
// an INT 21h by calling the redirector's INT 2Fh) runs on the CPU as well,
// and the outer run goes on where it stood.
TEST(Machine, HostCallFromInsideAGateRunsGuestCode) {
  machine m;
  m.set_cpu(make_unicorn_cpu());
  m.set_trap(0x0070, 0x0000);
  m.allow_writes(lin(0x1000, 0), lin(0x2000, 0), "stack");
  // INT 61h: MOV BX,AX / ADD BX,BX / IRET
  const uint8_t inner[] = {0x89, 0xC3, 0x01, 0xDB, 0xCF};
  m.write(lin(0x2000, 0), inner, sizeof inner);
  m.set_vector(0x61, 0x2000, 0);
  // INT 60h is a gate that calls INT 61h from host code, twice deep.
  m.place_gate(
      0x0070, 0x0010, gate_kind::iret,
      [&](cpu_regs& r) {
        cpu_regs c;
        c.ss = 0x1000;
        c.esp = 0x8000;
        c.set_ax(r.ax());
        m.call_int(0x61, c);
        r.set_dx(c.bx());
        return gate_result::ret;
      },
      "calls guest code");
  m.set_vector(0x60, 0x0070, 0x0010);
  // Outer guest code: INT 60h / INC DX / HLT at the trap.
  const uint8_t outer[] = {0xCD, 0x60, 0x42, 0xEA, 0x00, 0x00, 0x70, 0x00};
  m.write(lin(0x3000, 0), outer, sizeof outer);
  cpu_regs r;
  r.ss = 0x1000;
  r.esp = 0xFFFE;
  r.set_ax(0x0123);
  m.push16(r, m.trap_seg()), m.push16(r, m.trap_off());
  r.cs = 0x3000, r.ip = 0;
  m.run(r);
  EXPECT_EQ(r.dx(), 0x0247);
}

TEST(Machine, StubBackendRefusesRealCode) {
  machine m;
  m.set_cpu(make_stub_cpu());
  m.set_trap(0x0070, 0x0000);
  m.wr8(lin(0x2000, 0), 0x90);  // NOP: needs a CPU
  cpu_regs r;
  r.ss = 0x1000;
  r.esp = 0xFFFE;
  EXPECT_THROW(m.call_far(0x2000, 0, r), guest_fault);
}

// Guest code on the emulated CPU: a stray write stops the run and names the
// instruction; a loop that never ends runs out of its budget.
TEST(MachineGuards, StrayWriteNamesItsInstruction) {
  // A code segment whose base has low bits set, so a linear address cannot
  // pass for CS:IP.
  for (uint16_t cs : {0x2000, 0x170D}) {
    machine m;
    m.set_cpu(make_unicorn_cpu());
    m.set_trap(0x0070, 0x0000);
    m.allow_writes(lin(0x1000, 0), lin(0x2000, 0), "stack");
    // cs:0010  NOP; NOP; MOV WORD [0084h], AX  (DS = 0: the INT 21h vector); RETF
    const uint8_t code[] = {0x90, 0x90, 0xA3, 0x84, 0x00, 0xCB};
    m.write(lin(cs, 0x10), code, sizeof code);
    cpu_regs r;
    r.ss = 0x1000;
    r.esp = 0xFFFE;
    r.ds = 0;
    try {
      m.call_far(cs, 0x10, r);
      ADD_FAILURE() << "the write went through";
    } catch (const guest_fault& e) {
      char want[40];
      std::snprintf(want, sizeof want, "at 00084 from %04X:0012", cs);
      EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    }
  }
}

TEST(MachineGuards, RunawayLoopRunsOutOfBudget) {
  for (bool cpu : {true, false}) {
    machine m;
    m.set_cpu(cpu ? make_unicorn_cpu() : make_stub_cpu());
    m.set_trap(0x0070, 0x0000);
    m.step_budget = 10000;
    const uint8_t loop[] = {0xEB, 0xFE};                        // JMP $
    const uint8_t far_loop[] = {0xEA, 0x10, 0x00, 0x00, 0x20};  // JMP FAR 2000:0010, to itself
    if (cpu)
      m.write(lin(0x2000, 0x10), loop, sizeof loop);
    else
      m.write(lin(0x2000, 0x10), far_loop, sizeof far_loop);
    cpu_regs r;
    r.ss = 0x1000;
    r.esp = 0xFFFE;
    EXPECT_THROW(m.call_far(0x2000, 0x10, r), guest_fault) << (cpu ? "cpu" : "stubs");
  }
}

}  // namespace

namespace {

using namespace rig;

// The simulated clock and the BIOS tick count it keeps at 0040:006Ch: ticks
// at 1193182 / 65536 Hz (a tick lasts 54,925.4 us), the count wrapping at
// 1800B0h with the midnight flag set, and nothing ticking while stopped.
TEST(SimClock, TicksFollowTheTimeAsTheTimerKeepsThem) {
  struct clock_case {
    const char* what;
    uint32_t start_count;         // the tick count a program left in the BIOS data area
    std::vector<uint64_t> steps;  // advance_us calls
    uint64_t ticks;               // ticks passed
    uint32_t count;               // 0040:006Ch afterwards
    uint8_t midnight;             // 0040:0070h afterwards
  };
  const clock_case cases[] = {
      {"just short of the first tick", 0, {54'925}, 0, 0, 0},
      {"the first tick", 0, {54'926}, 1, 1, 0},
      {"in small steps", 0, {20'000, 20'000, 20'000}, 1, 1, 0},
      {"one second", 0, {1'000'000}, 18, 18, 0},
      {"ten seconds in steps of one millisecond", 0, std::vector<uint64_t>(10'000, 1'000), 182, 182, 0},
      {"from a count a program set", 1000, {1'000'000}, 18, 1018, 0},
      {"midnight", 0x1800AF, {54'926}, 1, 0, 1},
      {"over midnight", 0x1800AF, {110'000}, 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine m;
    m.wr32(sim_clock::bda_ticks, c.start_count);
    for (uint64_t us : c.steps) m.clock.advance_us(us);
    EXPECT_EQ(m.clock.ticks(), c.ticks);
    EXPECT_EQ(m.rd32(sim_clock::bda_ticks), c.count);
    EXPECT_EQ(m.rd8(sim_clock::bda_midnight), c.midnight);
  }
}

// The CPU backend charges the clock for every instruction it runs: a loop
// of LOOP instructions counts each turn, and code written again at the same
// address is counted as it is now.
TEST(SimClock, TheEmulatedCpuChargesEachInstructionItRuns) {
  machine m;
  m.set_cpu(make_unicorn_cpu());
  m.set_trap(0x0070, 0x0000);
  m.allow_writes(lin(0x1000, 0), lin(0x2000, 0), "stack");
  struct loop_case {
    uint16_t turns;
    std::vector<uint8_t> body;  // instructions inside the loop, before LOOP
    uint64_t instructions;      // MOV CX, the body and LOOP each turn, RETF; the trap's INT F1h
  };
  const loop_case cases[] = {
      {1, {}, 1 + 1 + 1 + 1},
      {100, {}, 1 + 100 + 1 + 1},
      {100, {0x90, 0x90}, 1 + 300 + 1 + 1},  // two NOPs
      {7, {0x40}, 1 + 14 + 1 + 1},           // INC AX
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.turns << " turns, " << c.body.size() << " more");
    std::vector<uint8_t> code = {0xB9, uint8_t(c.turns), uint8_t(c.turns >> 8)};  // MOV CX, turns
    code.insert(code.end(), c.body.begin(), c.body.end());
    code.push_back(0xE2);  // LOOP back to the body
    code.push_back(uint8_t(-int(c.body.size()) - 2));
    code.push_back(0xCB);  // RETF
    m.write(lin(0x2000, 0), code.data(), code.size());
    m.code_written(lin(0x2000, 0), uint32_t(code.size()));
    cpu_regs r;
    r.ss = 0x1000;
    r.esp = 0xFFFE;
    uint64_t before = m.clock.instructions();
    m.call_far(0x2000, 0, r);
    EXPECT_EQ(m.clock.instructions() - before, c.instructions);
  }
}

TEST(SimClock, InstructionsAtTheirRateAndAStoppedClock) {
  machine m;
  m.clock.add_instructions(8'000'000);
  EXPECT_EQ(m.clock.now_us(), 1'000'000u) << "8 million instructions a second by default";
  EXPECT_EQ(m.rd32(sim_clock::bda_ticks), 18u);
  m.clock.set_instructions_per_second(25'000'000);
  m.clock.add_instructions(25'000'000);
  EXPECT_EQ(m.clock.now_us(), 2'000'000u);
  EXPECT_EQ(m.clock.instructions(), 33'000'000u);
  // Stopped, as by a program that hooks the timer and never chains: time
  // runs, the tick count stands; started again, it goes on from there.
  m.clock.stop();
  m.clock.advance_us(5'000'000);
  EXPECT_EQ(m.clock.now_us(), 7'000'000u);
  EXPECT_EQ(m.rd32(sim_clock::bda_ticks), 36u);
  m.clock.start();
  m.clock.advance_us(60'000);
  EXPECT_EQ(m.rd32(sim_clock::bda_ticks), 37u);
}

}  // namespace
