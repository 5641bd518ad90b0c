// The records' layouts and DOS's fixed places, shared by the rooms of the
// kernel stand-in: SDA field offsets of both layouts, List of Lists, CDS,
// SFT, device header and PSP fields, where DOS keeps its gates, and DOS
// error codes. Private to rig/dos.
#pragma once
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "rig/core/memmap.h"

namespace rig::dosk {

using namespace memmap;

// The records' offsets under the two kernel layouts. 0xFFFF: the layout has
// no such field.
inline constexpr uint16_t absent = 0xFFFF;
struct sda_entry {
  std::string_view name;
  uint16_t dos3, dos4;
};
inline constexpr sda_entry sda_fields[] = {
    {"crit_err", 0x00, 0x00},      {"indos", 0x01, 0x01},           {"dta", 0x0C, 0x0C},
    {"psp", 0x10, 0x10},           {"ret_code", 0x14, 0x14},        {"cur_drive", 0x16, 0x16},
    {"fn1", 0x92, 0x9E},           {"fn2", 0x112, 0x11E},           {"search", 0x192, 0x19E},
    {"found", 0x1A7, 0x1B3},       {"fcb_name", 0x218, 0x22B},      {"srch_attr", 0x23A, 0x24D},
    {"open_mode", 0x23B, 0x24E},   {"cur_sft", 0x268, 0x27E},       {"cur_cds", 0x26C, 0x282},
    {"file_offset", 0x292, 0x2AE}, {"ext_action", absent, 0x2DD},   {"ext_attr", absent, 0x2DF},
    {"ext_mode", absent, 0x2E1},   {"caller_frame", absent, 0x264}, {"ea_buffer", absent, 0x2D9},
};
// Where the DOS 4 records keep the INT 21h caller's registers (SDA 264h
// points at them): AX, BX, CX, DX, SI, DI, BP, DS, ES. Real DOS keeps them on
// the caller's stack; here they sit in an unused end of the SDA.
inline constexpr uint16_t sda4_frame = 0x7E0;
inline constexpr uint16_t frame_ax = 0, frame_bx = 2, frame_cx = 4, frame_dx = 6, frame_si = 8, frame_di = 0x0A,
                          frame_bp = 0x0C, frame_ds = 0x0E, frame_es = 0x10;
// 5D06h: CX = the whole area, DX = the part swapped always.
inline constexpr uint16_t sda_size3 = 0x0300, sda_always3 = 0x0018;
inline constexpr uint16_t sda_size4 = 0x0800, sda_always4 = 0x001A;

// List of Lists
inline constexpr uint16_t lol_first_mcb = 0xFFFE;  // LoL - 2
inline constexpr uint16_t lol_dpb = 0x00, lol_sft = 0x04, lol_clock = 0x08, lol_con = 0x0C, lol_max_sector = 0x10,
                          lol_buffers = 0x12, lol_cds = 0x16, lol_fcbs = 0x1A, lol_blockdevs = 0x20,
                          lol_lastdrive = 0x21, lol_nul = 0x22;

// CDS entry
inline constexpr uint16_t cds_flags = 0x43, cds_dpb = 0x45, cds_cluster = 0x49, cds_backslash = 0x4F;
// DOS 4 records: the header pointer of a drive (CDS +52h) and of an open file
// (SFT +37h); MS-DOS 4.x takes a drive for a network one when the header's
// word at +0Ch has bit 0800h.
inline constexpr uint16_t cds_ifs = 0x52, sft_ifs = 0x37, ifs_attr = 0x0C, ifs_remote = 0x0800;

// SFT: table header, then entries
inline constexpr uint16_t sft_hdr_size = 6;
inline constexpr uint16_t sft_ref = 0x00, sft_mode = 0x02, sft_attr = 0x04, sft_devinfo = 0x05, sft_devptr = 0x07,
                          sft_name = 0x20, sft_owner = 0x31;
inline constexpr uint32_t sft_space = uint32_t(dos_scratch_seg - sft_seg) * 16;

// Device header
inline constexpr uint16_t dev_next = 0x00, dev_attr = 0x04, dev_strat = 0x06, dev_intr = 0x08, dev_name = 0x0A;
inline constexpr uint16_t attr_char = 0x8000, attr_ioctl = 0x4000, attr_openclose = 0x0800;

// PSP
inline constexpr uint16_t psp_top = 0x02, psp_int22 = 0x0A, psp_parent = 0x16, psp_jft = 0x18, psp_env = 0x2C,
                          psp_jft_size = 0x32, psp_jft_ptr = 0x34, psp_prev = 0x38, psp_version = 0x40, psp_call = 0x50,
                          psp_fcb1 = 0x5C, psp_fcb2 = 0x6C, psp_tail = 0x80;
inline constexpr uint16_t jft_default = 20;

// Where DOS keeps its gates and devices.
inline constexpr uint16_t off_iret = 0x00, off_int21 = 0x08, off_int20 = 0x10, off_int2f = 0x18, off_trap = 0x20,
                          off_int25 = 0x28;
inline constexpr uint16_t off_con = 0x40, off_con_strat = 0x58, off_con_intr = 0x60;
inline constexpr uint16_t off_nul_strat = 0x0100, off_nul_intr = 0x0108;  // in dos_data_seg, beside the NUL header
// DOS's own stack for calls into device drivers: the top of its data
// segment, below the CDS array.
inline constexpr uint16_t dos_stack_top = uint16_t((cds_seg - dos_data_seg) * 16 - 2);
// Its lowest byte: right behind the SDA of the larger layout. A redirector
// entry pushes its registers here before it switches to a stack of its own;
// a call nested inside a redirector call gets the stack below its caller's.
inline constexpr uint16_t dos_stack_bottom = uint16_t(sda_off + sda_size4);
inline constexpr uint16_t dos_stack_frame = 0x100;
// DOS's own scratch: request headers at 0, a name DOS builds (an FCB's) at 40h.
inline constexpr uint16_t scratch_name = 0x40;

// The shell and its environment.
inline constexpr uint16_t shell_paras = 0x1000;  // 64 KiB
inline constexpr const char* shell_env_vars[] = {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\DOS", "PROMPT=$P$G"};

inline constexpr uint16_t st_done = 0x0100, st_error = 0x8000, st_unknown_cmd = 0x8103;

inline std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

// The 8-byte blank-padded form of a device name.
inline std::string pad8(const std::string& s) {
  std::string r = upper(s.substr(0, 8));
  r.resize(8, ' ');
  return r;
}

// The device part of a name as DOS reads it: after any drive and directory,
// without extension or trailing colon, cut to 8 characters.
inline std::string device_part(const std::string& path) {
  std::string s = path;
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  size_t slash = s.find_last_of("\\/");
  if (slash != std::string::npos) s.erase(0, slash + 1);
  size_t dot = s.find('.');
  if (dot != std::string::npos) s.erase(dot);
  while (!s.empty() && s.back() == ':') s.pop_back();
  return s;
}

inline std::string hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// DOS error codes
// SFT fields beyond the first ones
inline constexpr uint16_t sft_time = 0x0D, sft_date = 0x0F, sft_size = 0x11, sft_pos = 0x15, sft_machine = 0x2F;
inline constexpr uint16_t info_remote = 0x8000, info_device = 0x0080, info_clean = 0x0040;
inline constexpr uint16_t cds_network = 0x8000, cds_physical = 0x4000;
inline constexpr uint8_t path_max = 128;     // a caller's name and a filename buffer
inline constexpr uint8_t cds_path_max = 67;  // the CDS path field, NUL included
inline constexpr uint8_t search_size = 21, entry_size = 32;
inline constexpr uint8_t e_denied = 5, e_drive = 15, e_no_more = 0x12;
inline constexpr uint8_t e_function = 1, e_file = 2, e_path = 3, e_handles = 4, e_handle = 6, e_memory = 8, e_block = 9,
                         e_access = 12;

}  // namespace rig::dosk
