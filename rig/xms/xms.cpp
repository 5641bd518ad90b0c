/*
 * Two gates in the simulated PC's memory lead into host code here: an INT 2Fh hook that tells
 * programs where the driver is, and the far entry they then call with a function number in AH. The
 * entry dispatches on AH, keeps extended blocks as host byte vectors keyed by handle and upper
 * blocks as ranges of the machine's own memory, and logs the outcome of each call. The gates
 * capture this object, so it must stay in place for as long as the machine can reach them.
 */
#include "rig/xms/xms.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "rig/core/memmap.h"
#include "rig/dos/dos.h"

namespace rig {

xms_driver::xms_driver(machine& m, dos& d, uint32_t kib, uint16_t umb_kib) : m_(m), total_kib_(kib) {
  if (umb_kib > memmap::upper_max_kib) throw std::invalid_argument("the XMS driver's upper memory is too large");
  // A KiB is 64 paragraphs, so 64 KiB gives 4096. When DOS has upper memory the count stays 0, and
  // 10h then finds no gap and answers B1h.
  if (!d.has_upper()) umb_paras_ = uint16_t(umb_kib * 64);
  seg_ = d.alloc_driver_space(2);
  // Read before the vector is replaced below; otherwise multiplex would chain to itself.
  prev_seg_ = m.vector_seg(0x2F), prev_off_ = m.vector_off(0x2F);
  m.place_gate(
      seg_, 0, gate_kind::iret, [this](cpu_regs& r) { return multiplex(r); }, "XMS driver INT 2Fh");
  m.place_gate(
      seg_, 0x10, gate_kind::retf, [this](cpu_regs& r) { return entry(r); }, "XMS driver entry");
  m.set_vector(0x2F, seg_, 0);
}

gate_result xms_driver::multiplex(cpu_regs& r) {
  if (r.ax() == 0x4300) {
    r.set_ax(0x4380);
    return gate_result::ret;
  }
  if (r.ax() == 0x4310) {
    r.es = seg_;
    r.set_bx(0x10);
    return gate_result::ret;
  }
  // Not a question for this driver: the earlier handler gets the call with its other registers
  // untouched.
  r.cs = prev_seg_;
  r.ip = prev_off_;
  return gate_result::jump;
}

// The cap applies to what is left, not to the installed total: 1024 KiB with 256 allocated and a
// cap of 512 gives 512.
uint32_t xms_driver::free_kib() const {
  uint32_t used = 0;
  for (const auto& [h, b] : blocks_) used += uint32_t(b.size() / 1024);
  return std::min(total_kib_ - used, free_cap_kib);
}

size_t xms_driver::count(uint8_t function) const {
  return size_t(std::count_if(log.begin(), log.end(), [&](const xms_call& c) { return c.function == function; }));
}

std::vector<uint8_t>* xms_driver::block(uint16_t handle) {
  auto it = blocks_.find(handle);
  return it == blocks_.end() ? nullptr : &it->second;
}

std::string xms_driver::describe(const xms_call& c) const {
  char line[96];
  if (c.ax == 0)
    std::snprintf(line, sizeof line, "XMS %02Xh -> AX=0000 BL=%02X", c.function, c.bl);
  else if (c.function == 0x0B)
    std::snprintf(line, sizeof line, "XMS 0Bh move -> AX=%04X, %u bytes", c.ax, c.bytes);
  else
    std::snprintf(line, sizeof line, "XMS %02Xh -> AX=%04X", c.function, c.ax);
  return line;
}

gate_result xms_driver::entry(cpu_regs& r) {
  xms_call c{r.ah(), 1, 0, 0};
  // Only BL takes the error code; BH keeps the caller's value. AX reaches the caller from c.ax
  // after the switch.
  auto fail = [&](uint8_t bl) {
    c.ax = 0, c.bl = bl;
    r.set_bx(uint16_t((r.bx() & 0xFF00) | bl));
  };
  switch (c.function) {
    case 0x00:
      r.set_bx(0x0100);
      r.set_dx(0);
      r.set_ax(0x0200);
      c.ax = 0x0200;
      break;
    case 0x08: {
      // One figure serves as both largest block and total, since separate host vectors cannot
      // fragment. The registers stop at 65535 KiB.
      uint32_t f = free_kib();
      r.set_dx(uint16_t(std::min<uint32_t>(f, 0xFFFF)));
      r.set_ax(uint16_t(std::min<uint32_t>(f, 0xFFFF)));
      c.ax = r.ax();
      if (f == 0) fail(0xA0);
      break;
    }
    case 0x09:
      if (refuse_allocations || r.dx() > free_kib()) {
        fail(0xA0);
      } else {
        uint16_t h = next_handle_++;
        blocks_[h].assign(size_t(r.dx()) * 1024, 0xEE);  // fresh memory holds junk
        r.set_dx(h);
      }
      break;
    case 0x0A:
      if (!blocks_.erase(r.dx())) fail(0xA2);
      break;
    case 0x0B:
      move(r, c);
      break;
    case 0x0C:
    case 0x0D:
      if (!block(r.dx())) fail(0xA2);
      break;
    case 0x10:
      request_upper(r, c);
      break;
    case 0x11: {
      auto it = umbs_.find(r.dx());
      if (it == umbs_.end()) {
        fail(0xB2);  // not a block this driver handed out
      } else {
        // A resident program releases the block it runs from and goes on
        // until its interrupt return: the memory stays writable until the
        // driver next hands out an upper block.
        released_.push_back(upper_range_name(it->first));
        umbs_.erase(it);
      }
      break;
    }
    default:
      fail(0x80);
  }
  // Functions 00h and 08h have put their own results in AX; the others answer the 1 that c started
  // with, or the 0 set by a failure.
  if (c.function != 0x00 && c.function != 0x08) r.set_ax(c.ax);
  log.push_back(c);
  return gate_result::ret;
}

std::string xms_driver::upper_range_name(uint16_t seg) {
  char b[40];
  std::snprintf(b, sizeof b, "XMS upper block %04X", seg);
  return b;
}

// 10h: DX paragraphs of upper memory, first fit between the blocks out. On
// success BX = the segment and DX = its size; else BL = B0h with DX = the
// largest free (a smaller one is there) or B1h (none).
void xms_driver::request_upper(cpu_regs& r, xms_call& c) {
  auto fail = [&](uint8_t bl, uint16_t largest) {
    c.ax = 0, c.bl = bl;
    r.set_bx(uint16_t((r.bx() & 0xFF00) | bl));
    r.set_dx(largest);
  };
  // This comes before the search because a range's name depends only on its segment: a new block
  // at a released segment must get its permission after the old one is withdrawn.
  for (const auto& n : released_) m_.forbid_writes(n);
  released_.clear();
  const uint16_t want = r.dx();
  uint16_t at = memmap::upper_seg, largest = 0;
  const uint32_t end = uint32_t(memmap::upper_seg) + umb_paras_;
  // The map is ordered by segment, so each step measures the gap below one block and the last step
  // the gap up to the end. With 100h paragraphs out at the very start, the first gap is 0 and the
  // next begins 100h further on. A request for 0 never matches and only learns the largest gap.
  for (auto it = umbs_.begin();; ++it) {
    uint32_t gap_end = it == umbs_.end() ? end : it->first;
    uint16_t gap = uint16_t(gap_end - at);
    if (want && gap >= want) {
      umbs_[at] = want;
      m_.allow_writes(lin(at, 0), lin(at, 0) + uint32_t(want) * 16, upper_range_name(at));
      r.set_bx(at);
      r.set_dx(want);
      return;
    }
    largest = std::max(largest, gap);
    if (it == umbs_.end()) break;
    at = uint16_t(it->first + it->second);
  }
  fail(largest ? 0xB0 : 0xB1, largest);
}

// The move block at DS:SI: length, source handle and offset, destination
// handle and offset; handle 0 is conventional memory with a seg:off offset.
void xms_driver::move(cpu_regs& r, xms_call& c) {
  uint32_t at = lin(r.ds, r.si());
  uint32_t len = m_.rd32(at);
  uint16_t sh = m_.rd16(at + 4), dh = m_.rd16(at + 10);
  uint32_t so = m_.rd32(at + 6), dof = m_.rd32(at + 12);
  auto fail = [&](uint8_t bl) {
    c.ax = 0, c.bl = bl;
    r.set_bx(uint16_t((r.bx() & 0xFF00) | bl));
  };
  if (len & 1) return fail(0xA7);
  // Where a side lies: a pointer into a block, or a linear address below
  // 1 MiB plus the HMA.
  auto side = [&](uint16_t h, uint32_t off, uint8_t bad_handle, uint8_t bad_off, uint8_t** host,
                  uint32_t* linear) -> bool {
    if (h == 0) {
      *linear = lin(uint16_t(off >> 16), uint16_t(off));
      *host = nullptr;
      // The sum is made in 64 bits so that a huge length cannot wrap past the limit.
      if (*linear + uint64_t(len) > 0x110000u) return fail(bad_off), false;
      return true;
    }
    std::vector<uint8_t>* b = block(h);
    if (!b) return fail(bad_handle), false;
    // Ending exactly at the block's end is allowed: in a 1 KiB block, offset 1000 takes 24 bytes
    // but not 26.
    if (uint64_t(off) + len > b->size()) return fail(bad_off), false;
    *host = b->data() + off;
    return true;
  };
  uint8_t *src = nullptr, *dst = nullptr;
  uint32_t sl = 0, dl = 0;
  if (!side(sh, so, 0xA3, 0xA4, &src, &sl) || !side(dh, dof, 0xA5, 0xA6, &dst, &dl)) return;
  // Only moves that passed the checks count towards the nth: with 3, the third and sixth such
  // moves fail.
  ++moves_;
  if (move_failures != 0 || (fail_every_nth_move && moves_ % fail_every_nth_move == 0)) {
    // A negative setting is never counted down, so it keeps failing until changed.
    if (move_failures > 0) --move_failures;
    return fail(0xA9);
  }
  // Going through a buffer keeps overlapping source and destination ranges correct.
  std::vector<uint8_t> tmp(len);
  if (src)
    std::copy(src, src + len, tmp.begin());
  else
    m_.read(sl, tmp.data(), len);
  if (dst)
    std::copy(tmp.begin(), tmp.end(), dst);
  else
    m_.write(dl, tmp.data(), len);
  c.bytes = len;
  bytes_moved += len;
  // Multiplying first keeps short moves from rounding to nothing: at 1000 ns, 32 bytes cost 500 ns
  // and 2048 bytes 32000.
  m_.clock.advance_ns(uint64_t(len) * move_ns_per_64_bytes / 64);
}

}  // namespace rig
