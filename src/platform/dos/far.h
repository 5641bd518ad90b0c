// Far memory and calls in the DOS build. FS is free for far access: the
// compiled code assumes DS = ES = SS and never touches FS or GS.
#pragma once
#include <stdint.h>

// The offset goes in BX, so the access takes 16-bit addressing.
inline uint8_t far_rd8(farptr p) {
  uint8_t v;
  asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "rm"(p.seg), "b"(p.off) : "memory");
  return v;
}
inline uint16_t far_rd16(farptr p) {
  uint16_t v;
  asm volatile("movw %1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "rm"(p.seg), "b"(p.off) : "memory");
  return v;
}
inline uint32_t far_rd32(farptr p) {
  uint32_t v;
  asm volatile("movw %1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "rm"(p.seg), "b"(p.off) : "memory");
  return v;
}
inline void far_wr8(farptr p, uint8_t v) {
  asm volatile("movw %0, %%fs\n\tmovb %2, %%fs:(%1)" : : "rm"(p.seg), "b"(p.off), "q"(v) : "memory");
}
inline void far_wr16(farptr p, uint16_t v) {
  asm volatile("movw %0, %%fs\n\tmovw %2, %%fs:(%1)" : : "rm"(p.seg), "b"(p.off), "r"(v) : "memory");
}
inline void far_wr32(farptr p, uint32_t v) {
  asm volatile("movw %0, %%fs\n\tmovl %2, %%fs:(%1)" : : "rm"(p.seg), "b"(p.off), "r"(v) : "memory");
}

inline uint16_t plat_data_seg() {
  uint16_t s;
  asm("movw %%ds, %0" : "=r"(s));
  return s;
}
inline uint16_t plat_own_psp() { return plat_data_seg(); }  // a .COM: PSP = CS = DS
inline farptr near_far(const void* p) { return farptr{uint16_t(uintptr_t(p)), plat_data_seg()}; }

// Block copies with REP MOVSB; ES (or DS) is put back at once, since the
// compiled code relies on DS = ES = SS.
inline void far_copy_to(farptr dst, const void* src, uint16_t n) {
  uint32_t d = dst.off, s = uint32_t(uintptr_t(src)), c = n;
  asm volatile("pushw %%es\n\tmovw %w3, %%es\n\trep movsb\n\tpopw %%es"
               : "+D"(d), "+S"(s), "+c"(c)
               : "r"(dst.seg)
               : "memory");
}
inline void far_copy_from(void* dst, farptr src, uint16_t n) {
  uint32_t d = uint32_t(uintptr_t(dst)), s = src.off, c = n;
  asm volatile("pushw %%ds\n\tmovw %w3, %%ds\n\trep movsb\n\tpopw %%ds"
               : "+D"(d), "+S"(s), "+c"(c)
               : "r"(src.seg)
               : "memory");
}

// A call of the XMS driver's entry: AH the function, DX and DS:SI its
// arguments (DS is the data segment); returns AX, with BX and DX in *bx and
// *dx. The driver runs on this stack.
inline uint16_t plat_xms_call(farptr entry, uint16_t ax, uint16_t* bx, uint16_t* dx, const void* si) {
  uint32_t a = ax, b = 0, d = *dx, s = uint32_t(uintptr_t(si));
  asm volatile("lcallw *%[e]" : "+a"(a), "+b"(b), "+d"(d), "+S"(s) : [e] "m"(entry) : "memory", "cc", "ecx", "edi");
  *bx = uint16_t(b);
  *dx = uint16_t(d);
  return uint16_t(a);
}

extern "C" void plat_int21(int_regs* r, uint32_t n);
extern "C" void plat_call_far(farptr entry, farptr esbx);
extern "C" void int2f_handler();
extern "C" char __resident_end[];
extern "C" char __tail_code[];
extern "C" char __tail_code_end[];
extern "C" char __tail_spare_code[];

// The program issues INT 21h, and INT 2Fh once (the removal request of /U).
inline void plat_int(uint8_t n, int_regs& r) { plat_int21(&r, n); }
inline farptr plat_int2f_entry() { return near_far(reinterpret_cast<const void*>(&int2f_handler)); }
inline uint16_t plat_resident_end() { return uint16_t(uintptr_t(__resident_end)); }
inline void* plat_resident_tail(uint16_t at, uint16_t) { return reinterpret_cast<void*>(uintptr_t(at)); }
inline uint16_t plat_tail_code_size(bool spares) {
  return uint16_t((spares ? __tail_code_end : __tail_spare_code) - __tail_code);
}
// The copy goes down (at lies below __tail_code), upwards byte by byte.
inline void* plat_place_tail_code(void* at, bool spares) {
  auto* d = static_cast<char*>(at);
  for (uint16_t i = 0; i < plat_tail_code_size(spares); ++i) d[i] = __tail_code[i];
  return at;
}

[[noreturn]] inline void plat_exit(uint8_t code) {
  asm volatile("int $0x21" : : "a"(uint16_t(0x4C00 | code)));
  __builtin_unreachable();
}
[[noreturn]] inline void plat_keep(uint16_t paras) {
  asm volatile("int $0x21" : : "a"(uint16_t(0x3100)), "d"(paras));
  __builtin_unreachable();
}
