// Field offsets of the DOS kernel records that the program reads and writes,
// for the two kernel layouts it supports. The records belong to DOS; they are
// reached through far pointers only.
#pragma once
#include <stdint.h>

// List of Lists
constexpr uint16_t lol_cds = 0x16;        // far pointer to the CDS array
constexpr uint16_t lol_lastdrive = 0x21;  // number of CDS entries
constexpr uint16_t lol_nul = 0x22;        // the NUL device header, first of the device chain

// CDS entry
constexpr uint16_t cds_path = 0x00;  // 67 bytes
constexpr uint16_t cds_flags = 0x43;
constexpr uint16_t cds_backslash = 0x4F;
constexpr uint16_t cds_network = 0x8000;
constexpr uint16_t cds_physical = 0x4000;
constexpr uint16_t cds_hidden = 0x0080;

// SFT entry (same offsets in both layouts up to 33h)
constexpr uint16_t sft_ref_count = 0x00;
constexpr uint16_t sft_open_mode = 0x02;
constexpr uint16_t sft_attr = 0x04;
constexpr uint16_t sft_dev_info = 0x05;
constexpr uint16_t sft_start = 0x07;
constexpr uint16_t sft_size = 0x11;
constexpr uint16_t sft_pos = 0x15;
constexpr uint16_t sft_name = 0x20;
constexpr uint16_t sft_owner_psp = 0x31;

// Search block (first 21 bytes of the DTA) and the found entry behind it
constexpr uint16_t sdb_drive = 0x00;
constexpr uint16_t sdb_template = 0x01;
constexpr uint16_t sdb_attr = 0x0C;
constexpr uint16_t sdb_entry = 0x0D;
constexpr uint16_t sdb_sector = 0x0F;
constexpr uint16_t sdb_remaining = 0x13;
constexpr uint16_t sdb_size = 21;
constexpr uint16_t de_name = 0x00;
constexpr uint16_t de_attr = 0x0B;
constexpr uint16_t de_time = 0x16;
constexpr uint16_t de_date = 0x18;
constexpr uint16_t de_size = 0x1C;

// PSP
constexpr uint16_t psp_top_seg = 0x02;  // the segment just past the program's block
constexpr uint16_t psp_jft = 0x18;      // the handle table of 20 entries, FFh closed
constexpr uint16_t psp_jft_default = 20;
constexpr uint16_t psp_env_seg = 0x2C;
constexpr uint16_t psp_jft_size = 0x32;
constexpr uint16_t psp_jft_ptr = 0x34;
constexpr uint16_t psp_cmd_tail = 0x80;

// The swappable data area and CDS differ between the DOS 3 records (81-byte
// CDS entries) and the DOS 4 records (88 bytes), used by DOS 4 to 6 and also
// by kernels that report a 3.3x version while keeping the DOS 4 records.
struct dos_layout {
  uint8_t cds_size;
  uint16_t sda_dta;
  uint16_t sda_psp;
  uint16_t sda_fn1;
  uint16_t sda_srch_attr;
  uint16_t sda_cur_sft;
  uint16_t sda_ext_action;  // 0: not in this layout
};

// DOS 4 SDA only: the far pointer to the INT 21h caller's register frame.
constexpr uint16_t sda4_caller_frame = 0x264;

constexpr dos_layout dos3_layout = {81, 0x0C, 0x10, 0x92, 0x23A, 0x268, 0};
constexpr dos_layout dos4_layout = {88, 0x0C, 0x10, 0x9E, 0x24D, 0x27E, 0x2DD};

// The versions the program runs under: 3.30 to 3.xx, 4.x to 6.x, 7.00 to
// 7.10 (the DOS of the 1995-98 Windows releases and of FAT32 kernels) and
// 8.00. The version does not tell the layout; the CDS array does.
inline bool dos_version_supported(uint8_t major, uint8_t minor) {
  return (major == 3 && minor >= 30) || (major >= 4 && major <= 6) || (major == 7 && minor <= 10) ||
         (major == 8 && minor == 0);
}

// CDS entries that are drive letters: DOS 7 sets the List of Lists count to
// 32 when CONFIG.SYS has no LASTDRIVE, but only A: to Z: exist.
constexpr uint8_t max_letters = 26;
