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
