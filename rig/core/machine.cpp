/*
 * Holds the guest's memory, the table of host gates and the calls from host code into guest code.
 * A gate is a five-byte stub in guest memory whose number indexes the table, which is how guest
 * code reaches a host handler. A host call pushes the trap's address as its return address, so
 * set_trap has to come before call_int and call_far; when the callee returns there, the trap's
 * handler requests a stop and the run ends.
 */
#include "rig/core/machine.h"

#include <cstdio>

namespace rig {

// The empty parentheses zero the 2 MiB, so memory not yet written reads as 0.
machine::machine() : mem_(new uint8_t[mask + 1]()) {}
machine::~machine() = default;

// A run that stays inside the buffer is one plain loop over it (the fuzz
// build compiles it without builtins, so no sanitizer's memmove stands in for
// it); one that wraps at its end goes byte by byte, each address masked as
// rd8 and wr8 do.
void machine::read(uint32_t a, void* dst, size_t n) const {
  auto* d = static_cast<uint8_t*>(dst);
  if (n <= size_t(mask) + 1 - (a & mask)) {
    const uint8_t* m = mem_.get() + (a & mask);
    for (size_t i = 0; i < n; ++i) d[i] = m[i];
    return;
  }
  for (size_t i = 0; i < n; ++i) d[i] = rd8(uint32_t(a + i));
}

void machine::write(uint32_t a, const void* src, size_t n) {
  auto* s = static_cast<const uint8_t*>(src);
  if (n <= size_t(mask) + 1 - (a & mask)) {
    uint8_t* m = mem_.get() + (a & mask);
    for (size_t i = 0; i < n; ++i) m[i] = s[i];
    return;
  }
  for (size_t i = 0; i < n; ++i) wr8(uint32_t(a + i), s[i]);
}

std::string machine::read_str(uint32_t a, size_t max) const {
  std::string s;
  for (size_t i = 0; i < max; ++i) {
    char c = char(rd8(uint32_t(a + i)));
    if (!c) break;
    s += c;
  }
  return s;
}

uint16_t machine::place_gate(uint16_t seg, uint16_t off, gate_kind kind, gate_fn fn, std::string name) {
  uint32_t at = lin(seg, off);
  uint16_t number = uint16_t(gates_.size());
  gates_.push_back(gate{std::move(fn), kind, at, std::move(name)});
  // The number goes in low byte first: gate 258 of kind iret gives CD F1 02 01 CF.
  uint8_t stub[gate_stub_size] = {0xCD, gate_int, uint8_t(number), uint8_t(number >> 8), uint8_t(kind)};
  write(at, stub, sizeof stub);
  code_written(at, sizeof stub);
  return gate_stub_size;
}

// The bytes alone do not make a gate: the table must hold the same address and kind, so a stub
// copied elsewhere is not taken for one. The pointer leads into gates_ and may dangle once
// place_gate adds an entry.
const gate_fn* machine::gate_at(uint32_t a, gate_kind* kind) const {
  if (rd8(a) != 0xCD || rd8(a + 1) != gate_int) return nullptr;
  uint16_t n = rd16(a + 2);
  if (n >= gates_.size() || gates_[n].at != a || rd8(a + 4) != uint8_t(gates_[n].kind)) return nullptr;
  if (kind) *kind = gates_[n].kind;
  return &gates_[n].fn;
}

const std::string& machine::gate_name(uint16_t number) const {
  static const std::string none = "?";
  return number < gates_.size() ? gates_[number].name : none;
}

gate_result machine::enter_gate(uint16_t number, cpu_regs& r) {
  if (number >= gates_.size()) throw guest_fault("INT F1h with unknown gate number " + std::to_string(number));
  gate_fn fn = gates_[number].fn;  // the handler may place new gates
  return fn(r);
}

void machine::call_gate(uint16_t seg, uint16_t off, cpu_regs& r) {
  const gate_fn* fn = gate_at(lin(seg, off));
  if (!fn) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "no gate at %04X:%04X", seg, off);
    throw guest_fault(buf);
  }
  // Copied because the handler may place gates, which can move the table's entries while it runs.
  gate_fn copy = *fn;
  copy(r);
}

void machine::push16(cpu_regs& r, uint16_t v) {
  // SP wraps within 16 bits, from 0 to FFFEh, and the upper half of ESP stays.
  r.set_sp(uint16_t(r.sp() - 2));
  wr16(lin(r.ss, r.sp()), v);
}

uint16_t machine::pop16(cpu_regs& r) {
  uint16_t v = rd16(lin(r.ss, r.sp()));
  r.set_sp(uint16_t(r.sp() + 2));
  return v;
}

void machine::dispatch_int(uint8_t n, cpu_regs& r) {
  // This order leaves IP at SP, CS at SP+2 and FLAGS at SP+4, where frame_flags looks. FLAGS is
  // saved before IF and TF are cleared, so IRET brings them back.
  push16(r, r.flags);
  push16(r, r.cs);
  push16(r, r.ip);
  r.flags &= uint16_t(~0x0300);  // IF and TF
  r.ip = vector_off(n);
  r.cs = vector_seg(n);
}

uint16_t machine::frame_flags(const cpu_regs& r) const { return rd16(lin(r.ss, uint16_t(r.sp() + 4))); }
void machine::set_frame_flags(const cpu_regs& r, uint16_t f) { wr16(lin(r.ss, uint16_t(r.sp() + 4)), f); }
// IRET reloads FLAGS from the stack, so a carry set only in r.flags would be lost.
void machine::set_frame_cf(const cpu_regs& r, bool cf) {
  uint16_t f = frame_flags(r);
  set_frame_flags(r, uint16_t(cf ? f | 1 : f & ~1));
}

void machine::set_trap(uint16_t seg, uint16_t off) {
  trap_seg_ = seg, trap_off_ = off;
  place_gate(
      seg, off, gate_kind::halt,
      [this](cpu_regs&) {
        request_stop();
        return gate_result::ret;
      },
      "return trap");
}

void machine::call_int(uint8_t n, cpu_regs& r) {
  push16(r, r.flags);
  push16(r, trap_seg_);
  push16(r, trap_off_);
  r.flags &= uint16_t(~0x0300);
  r.cs = vector_seg(n);
  r.ip = vector_off(n);
  run(r);
}

void machine::call_far(uint16_t seg, uint16_t off, cpu_regs& r) {
  // No FLAGS here, unlike call_int: RETF pops just IP and CS.
  push16(r, trap_seg_);
  push16(r, trap_off_);
  r.cs = seg;
  r.ip = off;
  run(r);
}

void machine::run(cpu_regs& r) {
  // A stop (the return trap, a program's end) ends only this level's run.
  stop_ = false;
  ++depth_;
  struct leave {
    machine& m;
    // Runs on an exception too, so the depth stays balanced; clearing the stop lets an outer run
    // carry on.
    ~leave() { --m.depth_, m.stop_ = false; }
  } guard{*this};
  cpu_->run(*this, r);
}

void machine::allow_writes(uint32_t begin, uint32_t end, std::string what) {
  writes_.push_back(write_range{begin, end, std::move(what)});
}

void machine::forbid_writes(const std::string& what) {
  std::erase_if(writes_, [&](const write_range& w) { return w.what == what; });
}

// One range must hold the whole write: with 1000h-2000h and 2000h-3000h allowed, two bytes at
// 1FFFh are refused.
bool machine::write_allowed(uint32_t a, uint32_t n) const {
  for (const auto& w : writes_)
    if (a >= w.begin && a + n <= w.end) return true;
  return false;
}

}  // namespace rig
