/*
 * Follows interrupt vectors, host gates and far returns without a CPU, by interpreting only the
 * few opcodes that stubs consist of. run_stubs steps from CS:IP until the machine asks to stop,
 * and an INT either enters a gate or goes through dispatch_int. An opcode outside that set, or a
 * spent step budget, ends the run with guest_fault.
 */
#include <cstdio>

#include "rig/core/machine.h"

namespace rig {

static std::string where(const cpu_regs& r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04X:%04X", r.cs, r.ip);
  return buf;
}

void run_stubs(machine& m, cpu_regs& r) {
  uint64_t steps = 0;
  while (!m.stop_requested()) {
    if (m.over_budget(++steps)) throw guest_fault("step budget exhausted at " + where(r));
    ++m.instructions;
    m.clock.add_instructions(1);
    uint32_t a = lin(r.cs, r.ip);
    uint8_t op = m.rd8(a);
    switch (op) {
      case 0xCD: {
        uint8_t n = m.rd8(a + 1);
        if (n == gate_int) {
          uint16_t g = m.rd16(a + 2);
          // A gate takes four bytes, CD, the gate interrupt and a 16-bit gate number, so one at IP
          // 0010h resumes at 0014h.
          r.ip = uint16_t(r.ip + 4);  // at the stub's return byte
          m.enter_gate(g, r);
        } else {
          r.ip = uint16_t(r.ip + 2);
          m.dispatch_int(n, r);
        }
        break;
      }
      case 0xCC:
        r.ip = uint16_t(r.ip + 1);
        m.dispatch_int(3, r);
        break;
      case 0xCF:  // IRET
        r.ip = m.pop16(r);
        r.cs = m.pop16(r);
        // Bit 1 of FLAGS is always set on x86, so a popped 0200h becomes 0202h.
        r.flags = uint16_t(m.pop16(r) | 0x0002);
        break;
      case 0xCB:  // RETF
        r.ip = m.pop16(r);
        r.cs = m.pop16(r);
        break;
      case 0xEA:  // JMP FAR ptr16:16
        r.ip = m.rd16(a + 1);
        r.cs = m.rd16(a + 3);
        break;
      default: {
        char buf[96];
        std::snprintf(buf, sizeof buf, "guest code at %s (opcode %02Xh) cannot run without a CPU", where(r).c_str(),
                      op);
        throw guest_fault(buf);
      }
    }
  }
}

namespace {
class stub_cpu final : public cpu_backend {
 public:
  const char* name() const override { return "native"; }
  void run(machine& m, cpu_regs& r) override { run_stubs(m, r); }
  bool runs_guest_code() const override { return false; }
};
}  // namespace

std::unique_ptr<cpu_backend> make_stub_cpu() { return std::make_unique<stub_cpu>(); }

}  // namespace rig
