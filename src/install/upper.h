// Start-up's upper memory: where the resident part goes when DOS or the XMS
// driver has an upper memory block for it (transient, upper_init.cpp).
#pragma once
#include <stdint.h>

#include "platform/platform.h"

// Upper memory begins at A000h; a PSP from there on was loaded high (LH).
constexpr uint16_t upper_memory_seg = 0xA000;

// Where start-up put the resident part.
enum class home_kind : uint8_t {
  conventional,  // its own PSP block, as DOS loaded it
  kept_low,      // /C: there by choice
  loaded_high,   // DOS loaded it into an upper block already (LH)
  dos_upper,     // moved into an upper block from DOS
  xms_upper,     // moved into an upper block from the XMS driver
};

// An upper memory block of paras paragraphs from DOS: the upper blocks
// linked (5803h) and best fit, upper memory only (5801h 41h), then the link
// state and the strategy put back. 0 when DOS has no upper blocks or none
// of that size is free.
uint16_t dos_upper_block(uint16_t paras);
// An upper memory block from the XMS driver (function 10h), its entry in
// *entry; 0 when there is no driver or it has none of that size.
uint16_t xms_upper_block(uint16_t paras, farptr* entry);
// Copies the program's first bytes to seg:0000 (plat_move_home), makes the
// copy of the PSP its own and, for a block from DOS, has its MCB owned by
// seg and named VANTORIX.
void move_home(uint16_t seg, uint16_t bytes, uint16_t paras, bool dos_block);
