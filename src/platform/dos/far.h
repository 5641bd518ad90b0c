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

// INT 21h AH=02h: the character c to standard output. Every register is
// kept, all 32 bits, whatever the kernel does with them.
inline void plat_put_char(char c) {
  asm volatile("pushal\n\tmovb $2, %%ah\n\tint $0x21\n\tpopal\n\tcld" : : "d"(c) : "memory", "cc");
}

extern "C" void plat_int21(int_regs* r, uint32_t n);
extern "C" void plat_call_far(farptr entry, farptr esbx);
// A device driver's strategy and then its interrupt entry, the two far
// pointers at entries, ES:BX = the request (in the data segment) for each:
// the far calls written into the caller, for code copied away from its
// link address (the image device), which may not call the resident part.
// The driver may change any register: all of them are kept around the
// calls, the entries and the request's address on the stack.
inline __attribute__((always_inline)) void plat_call_entries_here(const void* entries, void* request) {
  asm volatile(
      "pushal\n\tpushw %%es\n\tpushw %%ds\n\tpushw %%di\n\tpushl 4(%%si)\n\tpushl 0(%%si)\n\t"
      "movw %%sp, %%bp\n\tlesw 8(%%bp), %%bx\n\tlcallw *0(%%bp)\n\t"
      "movw %%sp, %%bp\n\tlesw 8(%%bp), %%bx\n\tlcallw *4(%%bp)\n\t"
      "addw $10, %%sp\n\tpopw %%ds\n\tpopw %%es\n\tpopal\n\tcld"
      :
      : "S"(entries), "D"(request)
      : "memory", "cc");
}
extern "C" void int2f_handler();
extern "C" char __resident_end[];
extern "C" char __tail_code[];
extern "C" char __tail_code_end[];
extern "C" char __tail_spare_code[];

// The program issues INT 21h, and INT 2Fh once (the removal request of /U).
inline void plat_int(uint8_t n, int_regs& r) { plat_int21(&r, n); }

// The two calls start-up may route through the sector tail: each is a plain
// CALL at a label, so the default build pays nothing for the tail; start-up
// rewrites the call's displacement to reach a stub in the tail's block.
uint16_t read_long(farptr dest, uint32_t abs_sector, uint16_t count);
extern "C" char sector_fetch_site[];
extern "C" char release_site[];
inline __attribute__((always_inline)) uint16_t plat_sector_fetch(farptr buf, uint32_t abs) {
  uint16_t status;
  uint32_t d = abs, c = 1;
  asm volatile(".globl sector_fetch_site\nsector_fetch_site:\n\tcalll %c[fn]"
               : "=a"(status), "+d"(d), "+c"(c)
               : "a"(buf), [fn] "i"(&read_long)
               : "memory", "cc");
  return status;
}
inline __attribute__((always_inline)) void plat_release(int_regs& r) {
  uint32_t a = uint32_t(uintptr_t(&r)), d = 0x21, c;
  asm volatile(".globl release_site\nrelease_site:\n\tcallw plat_int21" : "+a"(a), "+d"(d), "=c"(c) : : "memory", "cc");
}
// Start-up writes the stubs into the sector tail's block; each routed call
// then reaches its stub through its CALL's displacement: 32 bits at the
// sector fetch (66h E8h, read_long returns with 32 bits), 16 at the release
// (E8h, plat_int21 returns with 16).
inline void put_le(uint8_t* at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = uint8_t(v >> (8 * i));
}
inline void route_call(char* site, const uint8_t* stub, int bytes) {
  char* field = site + (bytes == 4 ? 2 : 1);
  put_le(reinterpret_cast<uint8_t*>(field), uint32_t(uintptr_t(stub)) - uint32_t(uintptr_t(field + bytes)), bytes);
}
// PUSH arg (32 bits), CALL entry, RET (32 bits): the entry takes arg as its
// first stack argument and pops it, as the build's calling convention has
// it, and finds the call's own three arguments in EAX, EDX and ECX.
inline void plat_route_fetch(uint8_t* stub, void* arg, const void* entry) {
  const uint8_t code[fetch_stub_bytes] = {0x66, 0x68, 0, 0, 0, 0, 0x66, 0xE8, 0, 0, 0, 0, 0x66, 0xC3};
  for (uint16_t i = 0; i < fetch_stub_bytes; ++i) stub[i] = code[i];
  put_le(stub + 2, uint32_t(uintptr_t(arg)), 4);
  put_le(stub + 8, uint32_t(uintptr_t(entry)) - uint32_t(uintptr_t(stub + 12)), 4);
  route_call(sector_fetch_site, stub, 4);
}
// PUSH BX, AX, DX (plat_int21 reads AX and DL; the compiled code keeps EBX);
// MOV AH,0Ah; MOV DX,handle; CALL FAR the XMS driver (free the block); POP
// DX, AX, BX; JMP plat_int21, which returns to the call's caller.
inline void plat_route_release(uint8_t* stub, farptr xms, uint16_t handle) {
  const uint8_t code[release_stub_bytes] = {0x53, 0x50, 0x52, 0xB4, 0x0A, 0xBA, 0,    0, 0x9A, 0,
                                            0,    0,    0,    0x5A, 0x58, 0x5B, 0xE9, 0, 0};
  for (uint16_t i = 0; i < release_stub_bytes; ++i) stub[i] = code[i];
  put_le(stub + 6, handle, 2);
  put_le(stub + 9, xms.off, 2);
  put_le(stub + 11, xms.seg, 2);
  put_le(stub + 17, uint32_t(uintptr_t(&plat_int21)) - uint32_t(uintptr_t(stub + 19)), 2);
  route_call(release_site, stub, 2);
}
// PUSH BX; [MOV AH,0Ah; MOV DX,handle; CALL FAR xms]; MOV AH,11h; MOV
// DX,seg; CALL FAR xms; POP BX; RET (16 bits, as plat_int21's), to the call's caller: the
// block has no MCB, so the INT 21h call is left out.
inline uint16_t plat_upper_release_stub(uint8_t* code, uint16_t at, farptr xms, uint16_t handle, uint16_t seg) {
  auto far_call = [&](uint8_t* p, uint8_t fn, uint16_t dx) {
    const uint8_t ops[10] = {0xB4, fn, 0xBA, uint8_t(dx), uint8_t(dx >> 8), 0x9A, 0, 0, 0, 0};
    for (uint16_t i = 0; i < 10; ++i) p[i] = ops[i];
    put_le(p + 6, xms.off, 2);
    put_le(p + 8, xms.seg, 2);
    return p + 10;
  };
  uint8_t* p = code;
  *p++ = 0x53;
  if (handle) p = far_call(p, 0x0A, handle);
  p = far_call(p, 0x11, seg);
  *p++ = 0x5B;
  *p++ = 0xC3;
  route_call(release_site, reinterpret_cast<const uint8_t*>(uintptr_t(at)), 2);
  return uint16_t(p - code);
}
// REP MOVSB from DS:0000 to seg:0000.
inline void plat_move_home(uint16_t seg, uint16_t bytes) {
  uint32_t d = 0, s = 0, c = bytes;
  asm volatile("pushw %%es\n\tmovw %w3, %%es\n\trep movsb\n\tpopw %%es"
               : "+D"(d), "+S"(s), "+c"(c)
               : "r"(seg)
               : "memory");
}
inline farptr plat_int2f_entry() { return near_far(reinterpret_cast<const void*>(&int2f_handler)); }
// A resident copy of this very program has its multiplex entry at the same
// offset of its own segment, and the same code from the program's start
// (the jump at 0100h) to the end of the entry's first instructions.
inline bool plat_resident_copy(farptr vector) {
  farptr mine = plat_int2f_entry();
  if (vector.off != mine.off || vector.seg == mine.seg) return false;
  for (uint16_t o = 0x100; o < uint16_t(mine.off + 32); ++o)
    if (far_rd8(mkfar(vector.seg, o)) != far_rd8(mkfar(mine.seg, o))) return false;
  return true;
}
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

// Start-up's absolute disk read (INT 25h, crt0.asm): the flags INT 25h
// leaves on the stack are taken off, CF comes back in flags.
extern "C" void plat_int25(int_regs* r);

// The image drives' device (/I, image_tail.cpp): its code is copied behind
// the claimed drive records like the sector tail's, and its two entries are
// stubs start-up writes into its block.
extern "C" char __image_code[];
extern "C" char __image_code_end[];
inline uint16_t plat_image_code_size() { return uint16_t(__image_code_end - __image_code); }
inline void* plat_image_area(uint16_t at, uint16_t) { return reinterpret_cast<void*>(uintptr_t(at)); }
// The copy goes down (at lies below __image_code), upwards byte by byte;
// returns where entry (a function of that code) now lies.
inline void* plat_place_image_code(void* at, const void* entry) {
  auto* d = static_cast<char*>(at);
  for (uint16_t i = 0; i < plat_image_code_size(); ++i) d[i] = __image_code[i];
  return d + (static_cast<const char*>(entry) - __image_code);
}
// The strategy entry keeps ES:BX in *request. The interrupt entry saves
// every register it changes (GS the device leaves alone), sets
// DS = ES = CS and calls entry(block) (its argument in EAX); called from
// outside (SS is not the program's) it first switches to the private stack
// at stack_top and marks the program busy, so the multiplex entry passes
// calls on meanwhile. The busy count is raised and lowered on both paths
// (inside, the program is busy already), and the stack is put back on both
// (inside, that restores the same SS:ESP).
inline void plat_image_entries(uint8_t* strategy, uint8_t* interrupt, void* request, void* block, const void* entry,
                               uint16_t stack_top, uint16_t* busy) {
  const uint8_t s[11] = {0x2E, 0x89, 0x1E, 0, 0, 0x2E, 0x8C, 0x06, 0, 0, 0xCB};
  for (int i = 0; i < 11; ++i) strategy[i] = s[i];
  put_le(strategy + 3, uint32_t(uintptr_t(request)), 2);
  put_le(strategy + 8, uint32_t(uintptr_t(request)) + 2, 2);
  const uint8_t c[74] = {
      0x66, 0x60, 0x1E, 0x06, 0x0F, 0xA0,                             // pushad, push ds, es, fs
      0x8C, 0xC8, 0x8E, 0xD8, 0x8E, 0xC0, 0xFC,                       // ds = es = cs, cld
      0xFF, 0x06, 0,    0,                                            // 13: inc word [busy]
      0x8C, 0xD2, 0x66, 0x89, 0xE6,                                   // 17: dx = ss, esi = esp
      0x39, 0xC2, 0x74, 0x0A,                                         // 22: ss = cs: inside, stack kept (36)
      0xFA, 0x8E, 0xD0, 0x66, 0xBC, 0,    0,    0,    0, 0xFB,        // 26: cli, ss = ax, esp = stack_top, sti
      0x66, 0x56, 0x66, 0x52,                                         // 36: push esi, edx
      0x66, 0xB8, 0,    0,    0,    0,    0x66, 0xE8, 0, 0,    0, 0,  // 40: eax = block, call entry
      0x66, 0x5A, 0x66, 0x5E,                                         // 52: pop edx, esi
      0xFA, 0x8E, 0xD2, 0x66, 0x89, 0xF4, 0xFB,                       // 56: cli, ss = dx, esp = esi, sti
      0xFF, 0x0E, 0,    0,                                            // 63: dec word [busy]
      0x0F, 0xA1, 0x07, 0x1F, 0x66, 0x61, 0xCB,                       // 67: pop fs, es, ds, popad, retf
  };
  for (int i = 0; i < 74; ++i) interrupt[i] = c[i];
  uint32_t at = uint32_t(uintptr_t(interrupt)), to = uint32_t(uintptr_t(entry));
  put_le(interrupt + 15, uint32_t(uintptr_t(busy)), 2);
  put_le(interrupt + 31, stack_top, 4);
  put_le(interrupt + 42, uint32_t(uintptr_t(block)), 4);
  put_le(interrupt + 48, to - (at + 52), 4);
  put_le(interrupt + 65, uint32_t(uintptr_t(busy)), 2);
}

[[noreturn]] inline void plat_exit(uint8_t code) {
  asm volatile("int $0x21" : : "a"(uint16_t(0x4C00 | code)));
  __builtin_unreachable();
}
// Resident in the program's own block: crt0.asm moves the resident part
// down over the PSP's tail, behind its first 60h bytes (its PSP_KEPT), so
// it runs in the segment this many paragraphs below the PSP.
inline constexpr uint16_t plat_keep_shift = 10;
extern "C" [[noreturn]] void plat_shift_keep(uint16_t end, uint16_t entry, uint16_t paras);
