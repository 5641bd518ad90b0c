// The thin layer between the program's logic and the machine it runs on.
// The DOS build implements it with real-mode instructions (platform/dos);
// the host build implements it on the simulated PC of the test rig
// (platform/host). Nothing above this header knows about segments, stacks
// or instructions.
#pragma once
#include <stdint.h>

// A real-mode far address, laid out as it is in memory: offset, then segment.
struct farptr {
  uint16_t off;
  uint16_t seg;
};
static_assert(sizeof(farptr) == 4);

inline farptr mkfar(uint16_t seg, uint16_t off) { return farptr{off, seg}; }
inline farptr far_add(farptr p, uint16_t n) { return farptr{uint16_t(p.off + n), p.seg}; }
inline bool far_null(farptr p) { return p.off == 0 && p.seg == 0; }
inline bool far_eq(farptr a, farptr b) { return a.off == b.off && a.seg == b.seg; }

// Register block for a software interrupt. On the host the carry flag
// starts set, so a call whose handler never reports success reads as a
// failure; the DOS build's INT always stores the FLAGS the handler gave
// back, so there the block starts all zero, which is cleared in one go.
struct int_regs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0;
  uint16_t ds = 0, es = 0;
#if defined(VTX_DOS)
  uint16_t flags = 0;
#else
  uint16_t flags = 1;
#endif
  bool cf() const { return flags & 1; }
};

// Bytes of the DOS build's stubs for the routed calls; the release of an
// upper block from the XMS driver takes at most upper_release_stub_bytes.
constexpr uint16_t fetch_stub_bytes = 14, release_stub_bytes = 19, upper_release_stub_bytes = 23;

// Where the program's own stack is during a call: the start-up stack, or the
// private stack of a served multiplex call (only the host build cares).
#if defined(VTX_DOS)
#include "platform/dos/far.h"
#else
#include "platform/host/far.h"
#endif

// Both builds provide, with the same meaning:
//   uint8_t  far_rd8(farptr);  uint16_t far_rd16(farptr);  uint32_t far_rd32(farptr);
//   void     far_wr8(farptr, uint8_t); far_wr16; far_wr32;
//   void     far_copy_to(farptr dst, const void* src, uint16_t n);
//   void     far_copy_from(void* dst, farptr src, uint16_t n);
//   farptr   near_far(const void* p);        far address of program data
//   uint16_t plat_data_seg();                the program's data segment
//   void     plat_int(uint8_t n, int_regs&); issue INT n
//   void     plat_put_char(char c);          INT 21h AH=02h with c in DL
//   void     plat_call_far(farptr entry, farptr esbx);  far call, ES:BX given
//   void     plat_call_entries_here(const void* entries, void* request);
//            far calls of the two entries at entries (a driver's strategy,
//            then its interrupt), written into the caller: for code that
//            runs away from its link address
//   uint16_t plat_xms_call(farptr entry, uint16_t ax, uint16_t* bx, uint16_t* dx, const void* si);
//            far call of an XMS driver: AX, DX and DS:SI (16 bytes there) in,
//            AX returned, BX and DX back through the pointers
//   farptr   plat_int2f_entry();             address of the multiplex entry
//   bool     plat_resident_copy(farptr v);   whether v is the multiplex entry
//            of another copy of this program (start-up only)
//   uint16_t plat_resident_end();            offset just past resident data
//   void*    plat_resident_tail(uint16_t at, uint16_t bytes);
//            memory for resident tables chosen at start-up, kept behind the
//            claimed drive records from offset at (the DOS build: that
//            offset; the host build: a reserve in its data section)
//   uint16_t plat_tail_code_size(bool spares);  bytes of the sector tail's
//            code (without the spares' part when spares is false)
//   void*    plat_place_tail_code(void* at, bool spares); that code placed
//            at at (the DOS build copies it there; the host build has it in
//            place); returns its entry
//   uint16_t plat_sector_fetch(farptr buf, uint32_t abs);  the sector
//            reader's first try at a sector: READ LONG of it into buf
//   void     plat_release(int_regs&);        removal's INT 21h that gives
//            the program's memory back
//   void     plat_route_fetch(uint8_t* stub, void* arg, const void* entry);
//            start-up, with a sector tail: plat_sector_fetch calls entry
//            instead, with arg as a fourth argument (the DOS build patches
//            the call to reach a stub it writes at stub, which pushes arg)
//   void     plat_route_release(uint8_t* stub, farptr xms, uint16_t handle);
//            start-up, with an XMS cache: plat_release first frees the
//            extended-memory block handle through the XMS driver at xms (the
//            DOS build: a stub at stub that does so, then goes on to the call)
//   uint16_t plat_upper_release_stub(uint8_t* code, uint16_t at, farptr xms, uint16_t handle, uint16_t seg);
//            start-up, resident in an upper block from the XMS driver:
//            plat_release frees the cache's block handle (when not 0), then
//            releases the upper block seg (XMS 11h), and makes no INT 21h
//            call (the block has no MCB). The DOS build writes the stub that
//            does so into code, to be copied to offset at of the program's
//            new place, routes the call there and returns its length; the
//            host build returns 0
//   void     plat_move_home(uint16_t seg, uint16_t bytes);
//            start-up: copies the program's first bytes (its PSP and the
//            resident part) to seg:0000; from then on the program's far
//            addresses of the host build name seg (the DOS build goes on
//            running in its own block until it ends)
//   uint16_t plat_own_psp();                 segment of the program's PSP
//   [[noreturn]] void plat_exit(uint8_t code);            INT 21h 4Ch
//   uint16_t plat_keep_shift                 paragraphs by which start-up
//            moves a resident part that stays in the program's own block
//            down over the PSP's dead tail (0 on the host)
//   [[noreturn]] void plat_shift_keep(uint16_t end, uint16_t entry, uint16_t paras);
//            start-up's last step then: moves offsets 0100h..end down by
//            plat_keep_shift paragraphs, points the multiplex vector at
//            entry in the segment that far below the PSP, sizes the block
//            to paras and stays resident (INT 21h 31h, code 0); the host
//            build only does the last two

// A far pointer stored in memory: offset word, then segment word, as
// farptr has them, so it is read and written as one 32-bit value.
inline farptr far_rd_ptr(farptr p) { return __builtin_bit_cast(farptr, far_rd32(p)); }
inline void far_wr_ptr(farptr p, farptr v) { far_wr32(p, __builtin_bit_cast(uint32_t, v)); }
