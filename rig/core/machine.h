// The simulated PC: 1 MiB of memory plus the HMA, the interrupt vector table,
// host gates, and real-mode calls into guest code on one of two CPU backends.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rig/core/clock.h"

namespace rig {

inline uint32_t lin(uint16_t seg, uint16_t off) { return (uint32_t(seg) << 4) + off; }

struct cpu_regs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
  uint16_t cs = 0, ds = 0, es = 0, ss = 0, fs = 0, gs = 0;
  uint16_t ip = 0;
  uint16_t flags = 0x0202;  // IF set, bit 1 always set

  uint16_t ax() const { return uint16_t(eax); }
  uint16_t bx() const { return uint16_t(ebx); }
  uint16_t cx() const { return uint16_t(ecx); }
  uint16_t dx() const { return uint16_t(edx); }
  uint16_t si() const { return uint16_t(esi); }
  uint16_t di() const { return uint16_t(edi); }
  uint16_t sp() const { return uint16_t(esp); }
  uint8_t ah() const { return uint8_t(eax >> 8); }
  uint8_t al() const { return uint8_t(eax); }
  void set_ax(uint16_t v) { eax = (eax & 0xFFFF0000u) | v; }
  void set_bx(uint16_t v) { ebx = (ebx & 0xFFFF0000u) | v; }
  void set_cx(uint16_t v) { ecx = (ecx & 0xFFFF0000u) | v; }
  void set_dx(uint16_t v) { edx = (edx & 0xFFFF0000u) | v; }
  void set_si(uint16_t v) { esi = (esi & 0xFFFF0000u) | v; }
  void set_di(uint16_t v) { edi = (edi & 0xFFFF0000u) | v; }
  void set_sp(uint16_t v) { esp = (esp & 0xFFFF0000u) | v; }
  void set_al(uint8_t v) { eax = (eax & 0xFFFFFF00u) | v; }
  void set_ah(uint8_t v) { eax = (eax & 0xFFFF00FFu) | (uint32_t(v) << 8); }
  bool cf() const { return flags & 1; }
  void set_cf(bool c) { flags = uint16_t(c ? flags | 1 : flags & ~1); }
  bool operator==(const cpu_regs&) const = default;
};

// A run of guest code stopped for a reason the test must see: a stray write,
// a runaway loop, an instruction the backend cannot run.
struct guest_fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What follows the gate number in a gate's stub, and so how it returns.
enum class gate_kind : uint8_t { iret = 0xCF, retf = 0xCB, halt = 0xF4 };
// ret: carry on with the stub's IRET or RETF; jump: continue at regs.cs:ip.
enum class gate_result { ret, jump };
using gate_fn = std::function<gate_result(cpu_regs&)>;

constexpr uint8_t gate_int = 0xF1;  // INT F1h, gate number word, return byte
constexpr uint16_t gate_stub_size = 5;

class machine;

// Runs guest code from regs.cs:ip until the machine asks to stop.
class cpu_backend {
 public:
  virtual ~cpu_backend() = default;
  virtual const char* name() const = 0;
  virtual void run(machine& m, cpu_regs& r) = 0;
  virtual void code_written(uint32_t lin, uint32_t size) { (void)lin, (void)size; }
  virtual bool runs_guest_code() const = 0;  // false: gates and stubs only
};

// Runs gates and the few instructions of rig stubs (INT n, IRET, RETF,
// JMP FAR, HLT at a stop). Shared by both backends: the native backend runs
// only this, the CPU backend falls back to it for host calls made from
// inside a gate.
void run_stubs(machine& m, cpu_regs& r);

struct write_range {
  uint32_t begin, end;  // linear, end exclusive
  std::string what;
};

class machine {
 public:
  static constexpr uint32_t mem_size = 0x110000;

  machine();
  ~machine();

  uint8_t* mem() { return mem_.get(); }
  uint8_t rd8(uint32_t a) const { return mem_[a & mask]; }
  uint16_t rd16(uint32_t a) const { return uint16_t(rd8(a) | rd8(a + 1) << 8); }
  uint32_t rd32(uint32_t a) const { return rd16(a) | uint32_t(rd16(a + 2)) << 16; }
  void wr8(uint32_t a, uint8_t v) { mem_[a & mask] = v; }
  void wr16(uint32_t a, uint16_t v) { wr8(a, uint8_t(v)), wr8(a + 1, uint8_t(v >> 8)); }
  void wr32(uint32_t a, uint32_t v) { wr16(a, uint16_t(v)), wr16(a + 2, uint16_t(v >> 16)); }
  void read(uint32_t a, void* dst, size_t n) const;
  void write(uint32_t a, const void* src, size_t n);
  std::string read_str(uint32_t a, size_t max = 256) const;  // NUL-terminated
  // Far pointer stored at a: offset word, then segment word.
  uint32_t rd_far(uint32_t a) const { return lin(rd16(a + 2), rd16(a)); }

  // Interrupt vector table
  void set_vector(uint8_t n, uint16_t seg, uint16_t off) { wr16(n * 4u, off), wr16(n * 4u + 2, seg); }
  uint16_t vector_off(uint8_t n) const { return rd16(n * 4u); }
  uint16_t vector_seg(uint8_t n) const { return rd16(n * 4u + 2); }

  // Places a gate stub at seg:off and returns its size; guest code that
  // reaches it calls fn.
  uint16_t place_gate(uint16_t seg, uint16_t off, gate_kind kind, gate_fn fn, std::string name);
  // The gate whose stub starts at this linear address, or null.
  const gate_fn* gate_at(uint32_t a, gate_kind* kind = nullptr) const;
  const std::string& gate_name(uint16_t number) const;
  // Runs the handler of gate number n (used by the CPU backends).
  gate_result enter_gate(uint16_t number, cpu_regs& r);
  // Calls the gate at seg:off directly from host code, as a far call would.
  // Throws when no gate is there.
  void call_gate(uint16_t seg, uint16_t off, cpu_regs& r);

  // Host-initiated calls into guest code: INT n or a far call, made by a
  // caller whose stack is r.ss:r.sp. Returns when the callee returns.
  void call_int(uint8_t n, cpu_regs& r);
  void call_far(uint16_t seg, uint16_t off, cpu_regs& r);
  // Runs guest code from r.cs:ip until something asks the machine to stop.
  void run(cpu_regs& r);
  void request_stop() { stop_ = true; }
  bool stop_requested() const { return stop_; }

  // Pushes/pops a word on the stack of r, as the CPU would.
  void push16(cpu_regs& r, uint16_t v);
  uint16_t pop16(cpu_regs& r);
  // Dispatches INT n through the IVT from state r (IP already past the
  // instruction): pushes FLAGS, CS, IP, clears IF and TF, loads CS:IP.
  void dispatch_int(uint8_t n, cpu_regs& r);
  // The FLAGS word of the interrupt frame at r.ss:r.sp (inside an IRET gate).
  uint16_t frame_flags(const cpu_regs& r) const;
  void set_frame_flags(const cpu_regs& r, uint16_t flags);
  void set_frame_cf(const cpu_regs& r, bool cf);

  cpu_backend& cpu() { return *cpu_; }
  void set_cpu(std::unique_ptr<cpu_backend> c) { cpu_ = std::move(c); }
  void code_written(uint32_t a, uint32_t n) {
    if (cpu_) cpu_->code_written(a, n);
  }

  // Guards: a write by guest code outside these ranges stops the run and
  // names CS:IP; a run longer than the budget (in translation blocks or
  // interpreted steps) stops too.
  void allow_writes(uint32_t begin, uint32_t end, std::string what);
  void forbid_writes(const std::string& what);
  bool write_allowed(uint32_t a, uint32_t n) const;
  const std::vector<write_range>& write_ranges() const { return writes_; }
  bool guard_enabled = true;
  uint64_t step_budget = 20'000'000;  // per host-initiated call
  // Steps of all calls since steps_run was last set to 0, and a budget for
  // them (0: none), for a caller that makes many calls in a loop of its own
  // (a shell command walking a directory tree); a call that takes steps_run
  // past it stops as a call over its own budget does.
  uint64_t steps_run = 0;
  uint64_t run_budget = 0;
  bool over_budget(uint64_t call_steps) {
    ++steps_run;
    return call_steps > step_budget || (run_budget && steps_run > run_budget);
  }
  // Instruction counting (slow on the CPU backend; for benchmarks).
  bool count_instructions = false;
  uint64_t instructions = 0;
  // Simulated time: the CPU backend charges every instruction it runs, the
  // CD-ROM drivers every request (see clock.h).
  sim_clock clock{*this};

  // The trap a host-initiated call returns to.
  uint16_t trap_seg() const { return trap_seg_; }
  uint16_t trap_off() const { return trap_off_; }
  void set_trap(uint16_t seg, uint16_t off);
  int call_depth() const { return depth_; }

  // Probe points: fn runs when guest code reaches the linear address (the
  // CPU backend only; used to imitate an older processor's flags).
  struct probe {
    uint32_t at;
    std::function<void(cpu_regs&)> fn;
  };
  std::vector<probe> probes;

 private:
  static constexpr uint32_t mask = 0x1FFFFF;  // the buffer is 2 MiB, so any real-mode address fits
  std::unique_ptr<uint8_t[]> mem_;
  struct gate {
    gate_fn fn;
    gate_kind kind;
    uint32_t at;
    std::string name;
  };
  std::vector<gate> gates_;
  std::vector<write_range> writes_;
  std::unique_ptr<cpu_backend> cpu_;
  uint16_t trap_seg_ = 0, trap_off_ = 0;
  bool stop_ = false;
  int depth_ = 0;
};

std::unique_ptr<cpu_backend> make_unicorn_cpu();
std::unique_ptr<cpu_backend> make_stub_cpu();  // gates and simple stubs only

// The SP DOS gives a .COM program loaded at psp: the top of its segment, or
// of its block when that is smaller than 64 KiB (an upper block).
inline uint16_t com_stack_top(const machine& m, uint16_t psp) {
  uint32_t bytes = uint32_t(m.rd16(lin(uint16_t(psp - 1), 3))) * 16;
  return bytes >= 0x10000 ? uint16_t(0xFFFE) : uint16_t((bytes - 2) & ~1u);
}

}  // namespace rig
