// Where the simulated PC keeps things in its first megabyte.
#pragma once
#include <cstdint>

namespace rig::memmap {
constexpr uint16_t dos_code_seg = 0x0070;  // DOS's own gates and the return trap
constexpr uint16_t dos_data_seg = 0x00B0;  // List of Lists, SDA
constexpr uint16_t lol_off = 0x0026;
constexpr uint16_t sda_off = 0x0320;
constexpr uint16_t cds_seg = 0x01B0;          // the CDS array, up to 32 entries (DOS 7 without LASTDRIVE)
constexpr uint16_t sft_seg = 0x0270;          // one SFT table of 40 entries
constexpr uint16_t dos_scratch_seg = 0x0300;  // DOS's own request headers
constexpr uint16_t driver_seg = 0x0310;       // device drivers "loaded from CONFIG.SYS"
constexpr uint16_t driver_end_seg = 0x0700;
constexpr uint16_t arena_seg = 0x0700;      // first MCB
constexpr uint16_t arena_end_seg = 0xA000;  // top of conventional memory
// With upper memory (DOS=UMB): the conventional arena's last block, DOS's
// "SC" block over the video area, ends at the first upper MCB; the upper
// blocks run from there to at most upper_end_seg. The XMS driver's upper
// blocks (function 10h) come from the same place when DOS has none.
constexpr uint16_t sc_seg = 0x9FFF;
constexpr uint16_t upper_seg = 0xC800;
constexpr uint16_t upper_end_seg = 0xF000;
constexpr uint16_t upper_max_kib = uint16_t((upper_end_seg - upper_seg) / 64);
}  // namespace rig::memmap
