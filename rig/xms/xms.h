// An XMS driver in the simulated PC: found as a real one is (INT 2Fh
// AX=4300h answers AL=80h, AX=4310h gives its entry in ES:BX) and called
// with a far call to that entry, AH the function. Extended memory is host
// memory of a set size. Functions 00h (version), 08h (query free), 09h
// (allocate), 0Ah (free), 0Bh (move: conventional and extended memory in
// both directions, and within extended memory), 0Ch/0Dh (lock, unlock);
// 10h/11h (upper memory blocks, when it is given upper memory and DOS has
// not taken it: DOS=UMB leaves none); any other answers AX=0, BL=80h (not
// implemented). Every call is logged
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
  // With umb_kib, upper memory of that many KiB from memmap::upper_seg,
  // handed out by 10h (unless DOS has upper memory of its own, which it took
  // from the driver at boot).
  xms_driver(machine& m, dos& d, uint32_t kib, uint16_t umb_kib = 0);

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
  // The upper blocks handed out by 10h and not released: segment, paragraphs.
  const std::map<uint16_t, uint16_t>& upper_blocks() const { return umbs_; }
  static std::string upper_range_name(uint16_t seg);

 private:
  gate_result multiplex(cpu_regs& r);
  gate_result entry(cpu_regs& r);
  void move(cpu_regs& r, xms_call& c);
  void request_upper(cpu_regs& r, xms_call& c);
  machine& m_;
  uint16_t seg_;
  uint16_t prev_seg_, prev_off_;
  uint32_t total_kib_;
  std::map<uint16_t, std::vector<uint8_t>> blocks_;
  uint16_t next_handle_ = 1;
  unsigned moves_ = 0;
  uint16_t umb_paras_ = 0;             // 0: no upper memory to give
  std::map<uint16_t, uint16_t> umbs_;  // segment -> paragraphs
  std::vector<std::string> released_;  // write ranges of released upper blocks, until the next 10h
};

}  // namespace rig
