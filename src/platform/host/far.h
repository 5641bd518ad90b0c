// Far memory and calls in the host build: the program runs natively inside
// the test rig, and its far pointers address the simulated PC's memory.
#pragma once
#include <stdint.h>

uint8_t far_rd8(farptr p);
uint16_t far_rd16(farptr p);
uint32_t far_rd32(farptr p);
void far_wr8(farptr p, uint8_t v);
void far_wr16(farptr p, uint16_t v);
void far_wr32(farptr p, uint32_t v);
void far_copy_to(farptr dst, const void* src, uint16_t n);
void far_copy_from(void* dst, farptr src, uint16_t n);
farptr near_far(const void* p);
uint16_t plat_data_seg();
uint16_t plat_own_psp();
void plat_int(uint8_t n, int_regs& r);
inline void plat_put_char(char c) {
  int_regs r;
  r.eax = 0x0200;
  r.edx = uint8_t(c);
  plat_int(0x21, r);
}
uint16_t plat_sector_fetch(farptr buf, uint32_t abs);
void plat_release(int_regs& r);
void plat_route_fetch(uint8_t* stub, void* arg, const void* entry);
void plat_route_release(uint8_t* stub, farptr xms, uint16_t handle);
uint16_t plat_upper_release_stub(uint8_t* code, uint16_t at, farptr xms, uint16_t handle, uint16_t seg);
void plat_move_home(uint16_t seg, uint16_t bytes);
void plat_call_far(farptr entry, farptr esbx);
inline void plat_call_entries_here(const void* entries, void* request) {
  farptr e[2];
  __builtin_memcpy(e, entries, sizeof e);
  plat_call_far(e[0], near_far(request));
  plat_call_far(e[1], near_far(request));
}
uint16_t plat_xms_call(farptr entry, uint16_t ax, uint16_t* bx, uint16_t* dx, const void* si);
farptr plat_int2f_entry();
bool plat_resident_copy(farptr vector);
uint16_t plat_resident_end();
void* plat_resident_tail(uint16_t at, uint16_t bytes);
inline uint16_t plat_tail_code_size(bool) { return 0; }
void* plat_place_tail_code(void* at, bool spares);
void plat_int25(int_regs* r);
inline uint16_t plat_image_code_size() { return 0; }
void* plat_image_area(uint16_t at, uint16_t bytes);
void* plat_place_image_code(void* at, const void* entry);
void plat_image_entries(uint8_t* strategy, uint8_t* interrupt, void* request, void* block, const void* entry,
                        uint16_t stack_top, uint16_t* busy);
[[noreturn]] void plat_exit(uint8_t code);
// The host build keeps the resident part where it is.
inline constexpr uint16_t plat_keep_shift = 0;
[[noreturn]] void plat_shift_keep(uint16_t end, uint16_t entry, uint16_t paras);
