// Start-up: an upper memory block for the resident part, from DOS (DOS 5
// and later with DOS=UMB) or else from the XMS driver (function 10h), and
// the move of the resident part into it. Nothing here changes DOS unless the
// block is had; the block is the last thing start-up asks for, so a move
// that cannot be made leaves the install in conventional memory as before.
#include "install/install.h"
#include "install/upper.h"
#include "resident/dos_records.h"
#include "resident/state.h"

namespace {

int_regs dos21(uint16_t ax, uint16_t bx = 0) {
  int_regs r;
  r.eax = ax;
  r.ebx = bx;
  plat_int(0x21, r);
  return r;
}

}  // namespace

uint16_t dos_upper_block(uint16_t paras) {
  // The link state and the strategy, to be put back whatever happens.
  int_regs link = dos21(0x5802);
  if (link.cf()) return 0;  // before DOS 5: no upper blocks to link
  int_regs strategy = dos21(0x5800);
  if (strategy.cf()) return 0;
  if (dos21(0x5803, 1).cf()) return 0;  // DOS has no upper blocks: nothing changed
  uint16_t seg = 0;
  // Best fit, upper memory only: the block that fits the resident part
  // most closely, leaving the larger ones to the programs loaded later.
  if (!dos21(0x5801, 0x0041).cf()) {
    int_regs a = dos21(0x4800, paras);
    if (!a.cf()) seg = uint16_t(a.eax);
  }
  dos21(0x5801, uint16_t(strategy.eax));
  dos21(0x5803, uint8_t(link.eax));
  // A kernel that gave conventional memory all the same: that is no move.
  if (seg && seg < upper_memory_seg) {
    int_regs f;
    f.eax = 0x4900;
    f.es = seg;
    plat_int(0x21, f);
    seg = 0;
  }
  return seg;
}

uint16_t xms_upper_block(uint16_t paras, farptr* entry) {
  int_regs r;
  r.eax = 0x4300;
  plat_int(0x2F, r);
  if (uint8_t(r.eax) != 0x80) return 0;
  r = int_regs{};
  r.eax = 0x4310;
  plat_int(0x2F, r);
  *entry = farptr{uint16_t(r.ebx), r.es};
  uint16_t bx, dx = paras;
  if (plat_xms_call(*entry, 0x1000, &bx, &dx, nullptr) != 1) return 0;
  if (bx < upper_memory_seg || dx < paras) {  // not upper memory, or smaller than asked: give it back
    dx = bx;
    plat_xms_call(*entry, 0x1100, &bx, &dx, nullptr);
    return 0;
  }
  return bx;
}

void move_home(uint16_t seg, uint16_t bytes, uint16_t paras, bool dos_block) {
  plat_move_home(seg, bytes);
  // The copy of the PSP is the resident part's own: no environment, no
  // open handles (its handle table is its own, all closed), its top of
  // memory the block's end.
  far_wr16(mkfar(seg, psp_env_seg), 0);
  far_wr16(mkfar(seg, psp_top_seg), uint16_t(seg + paras));
  far_wr_ptr(mkfar(seg, psp_jft_ptr), mkfar(seg, psp_jft));
  far_wr16(mkfar(seg, psp_jft_size), psp_jft_default);
  for (uint16_t h = 0; h < psp_jft_default; ++h) far_wr8(mkfar(seg, uint16_t(psp_jft + h)), 0xFF);
  if (dos_block) {
    // Owned by itself, as a program's PSP block: no program's end frees it.
    farptr mcb = mkfar(uint16_t(seg - 1), 0);
    far_wr16(far_add(mcb, 1), seg);
    far_copy_to(far_add(mcb, 8), "VANTORIX", 8);
  }
}
