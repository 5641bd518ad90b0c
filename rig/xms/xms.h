// An XMS driver in the simulated PC: found as a real one is (INT 2Fh
// AX=4300h answers AL=80h, AX=4310h gives its entry in ES:BX) and called
// with a far call to that entry, AH the function. Extended memory is host
// memory of a set size. Functions 00h (version), 08h (query free), 09h
// (allocate), 0Ah (free), 0Bh (move: conventional and extended memory in
// both directions, and within extended memory), 0Ch/0Dh (lock, unlock);
// any other answers AX=0, BL=80h (not implemented). Every call is logged
// with the bytes it moved, and faults can be set up: allocations refused,
// moves failing, less memory free than installed.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rig/core/machine.h"

namespace rig {

class dos;

struct xms_call {
  uint8_t function;  // AH
  uint16_t ax, bl;   // what it answered (AX = 1 success, else BL the error)
  uint32_t bytes;    // bytes moved (0Bh), for a clock to charge time by
};

class xms_driver {
 public:
  // Installs the driver below whatever hooks INT 2Fh later (as one loaded
  // from CONFIG.SYS is), with kib KiB of extended memory.
  xms_driver(machine& m, dos& d, uint32_t kib);

  uint32_t total_kib() const { return total_kib_; }
  uint32_t free_kib() const;
  size_t blocks() const { return blocks_.size(); }  // allocated handles
  std::vector<xms_call> log;
  uint64_t bytes_moved = 0;
  size_t count(uint8_t function) const;
  std::string describe(const xms_call& c) const;  // one line for TRACE

  // Faults: allocations answered BL=A0h; the next move_failures moves (-1:
  // every move) answered BL=A9h (parity error) without moving; the free
  // memory reported and allocatable capped at this many KiB.
  bool refuse_allocations = false;
  int move_failures = 0;
  unsigned fail_every_nth_move = 0;  // also every nth move fails (0: none)
  uint32_t free_cap_kib = UINT32_MAX;
  // A move takes the machine's clock this long per 64 bytes (a 386's
  // memory moves, with the A20 line and the copy loop).
  uint64_t move_ns_per_64_bytes = 1000;

  // The bytes of a handle's block (tests look at what was stored).
  std::vector<uint8_t>* block(uint16_t handle);

 private:
  gate_result multiplex(cpu_regs& r);
  gate_result entry(cpu_regs& r);
  void move(cpu_regs& r, xms_call& c);
  machine& m_;
  uint16_t seg_;
  uint16_t prev_seg_, prev_off_;
  uint32_t total_kib_;
  std::map<uint16_t, std::vector<uint8_t>> blocks_;
  uint16_t next_handle_ = 1;
  unsigned moves_ = 0;
};

}  // namespace rig
