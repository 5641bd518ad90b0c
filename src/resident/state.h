// Everything the resident part remembers between two multiplex calls: fixed
// tables in the one data segment, nothing allocated.
#pragma once
#include <stdint.h>

#include "platform/platform.h"

// Program data lives in named sections so that the DOS image can keep the
// resident part and drop the transient one, and so that the host build can
// show it to the simulated PC. RESIDENT data is kept after installation;
// TRANSIENT data is used by start-up only.
// DRIVE_TABLE data is the last resident object: start-up keeps only the
// records of the letters it claimed.
#if defined(VTX_DOS)
#define RESIDENT
#define TRANSIENT
#define DRIVE_TABLE __attribute__((section(".drvtab")))
#else
#define RESIDENT __attribute__((section("vtx_data")))
#define TRANSIENT __attribute__((section("vtx_data")))
#define DRIVE_TABLE RESIDENT
#endif

constexpr int max_drives = 10;
constexpr int max_driver_names = 2;                // start-up refuses a third /D
constexpr int max_drivers = max_driver_names + 1;  // and the image drives' device (/I)
constexpr int max_open_files = 30;
constexpr int private_stack_size = 4000;
constexpr uint16_t no_first_drive = 999;

// Directory entries each drive keeps besides its root: enough for a path
// through the deepest tree ISO 9660 allows (eight levels, the root one of
// them) and its file.
constexpr uint8_t cache_records = 8;

// Links between directory entries of one drive: 0 is the root, 1 to
// cache_records are cache[0] onward.
constexpr uint8_t link_root = 0;

// One resolved file or directory.
struct __attribute__((packed)) dir_entry {
  char name[11];           // FCB form, blank padded
  uint8_t attr;            // 10h directory, 01h file
  uint16_t time;           // DOS time word
  uint16_t date;           // DOS date word
  uint32_t extent;         // first logical sector of the data
  uint32_t size;           // data length in bytes
  uint32_t parent_extent;  // extent of the directory holding this entry
  uint16_t dir_no;         // path-table number (1 for the root); 0 when not found there
  uint8_t next;            // toward the less recently used
  uint8_t prev;
};

// One claimed drive letter.
struct __attribute__((packed)) drive_rec {
  uint16_t drive_no;     // DOS drive number, 0 = A
  uint32_t base_sector;  // first sector of the data track this letter reads
  farptr cds_ptr;        // this letter's CDS entry
  // The fields the services read most come first, within a byte
  // displacement of the record's address.
  uint8_t driver_idx;  // index into driver_table
  uint8_t unit;        // sub-unit within that driver
  // The volume mounted on this drive. Each drive keeps its own, so a request
  // on one drive never uses the format of a disc in another.
  uint8_t vol_format;    // 0 none, 1 ISO 9660, 2 High Sierra
  uint8_t fmt_flags;     // offset of the file-flags byte in a directory record
  uint16_t sector_size;  // logical block size of the volume
  uint8_t remount;       // never mounted, or the track it reads changed: mount at next check
  uint16_t disc_tag;     // checksum of the mounted disc's volume descriptor; open files carry theirs
  // The BIOS tick (plus 1) in which the driver last answered "unchanged"; 0
  // when no answer stands. Within that tick the media check asks no more.
  uint32_t media_tick;
  dir_entry root;  // root of the mounted volume; head of the cache list
  dir_entry cache[cache_records];
  // What the CDS entry held before the takeover, given back at removal: the
  // path (DOS rewrites it at every chdir) and the flags behind it, as the
  // entry has them (one copy), the backslash offset and, under the DOS 4
  // records, the header pointer at +52h.
  char saved_cds_path[67];
  uint16_t saved_cds_flags;
  uint16_t saved_cds_backslash;
  farptr saved_cds_ifs;
};

// The interrupted caller's registers; the multiplex entry fills them and gives
// AX, BX, CX, DX, SI and FLAGS back (SI changes only where a service sets
// it). The entry code depends on this layout: the six it gives back lie
// together, from +2, and BX:ES and DI:SI lie as a far pointer and a 32-bit
// number would, offset or low word first.
struct __attribute__((packed)) regs16 {
  uint16_t di, si, ax, cx, dx, flags, bx, es, ds;
};
static_assert(sizeof(regs16) == 18);

// One attached CD-ROM device driver.
struct __attribute__((packed)) driver_rec {
  farptr strategy_entry;
  farptr interrupt_entry;
  uint16_t unit_count;
  farptr dev_header;
};

extern drive_rec drive_table[max_drives];
extern uint16_t drive_count;
extern uint16_t first_drive;
extern uint16_t cur_drive;
extern driver_rec driver_table[max_drivers];
// A DOS device name has up to 8 characters; each slot holds one and its NUL.
constexpr int driver_name_max = 8;
extern char driver_names[max_driver_names][driver_name_max + 1];
extern uint8_t driver_count;
extern farptr open_files[max_open_files];

extern "C" {
// Shared with the multiplex entry code.
extern regs16 caller_regs;
extern uint8_t chain_flag;  // nonzero: the call is passed on to the previous handler
extern uint16_t busy_flag;
extern farptr prev_int2f;
extern uint8_t private_stack[private_stack_size];
extern uint16_t private_sp;
extern uint16_t data_seg;
}

extern uint16_t own_psp;
extern uint8_t dos_major;
extern uint8_t dos_minor;

// Far pointers to the fields of DOS's swappable data area, set at start-up
// for the kernel's layout.
extern farptr sda_dta;
extern farptr sda_psp;
extern farptr sda_fn1;
extern farptr sda_srch_attr;
extern farptr sda_cur_sft;
extern farptr sda_ext_action;  // null under the DOS 3 layout
// SDA 264h, the far pointer to the INT 21h caller's saved registers (AX +0,
// BX +2, CX +4, DX +6); kept under DOS 4.x only, where extended attributes
// and extended open answer through it. Null otherwise.
extern farptr sda_caller_frame;

// Under the DOS 4 records each claimed CDS entry (+52h) and each SFT entry
// this program opens (+37h) points at this header; DOS 4.x takes a drive or
// file for a network one by bit 0800h of its word at +0Ch (4409h, generic
// IOCTL, INT 25h/26h). A zero pointer makes DOS 4.x treat the drive as local.
constexpr uint16_t cds_ifs = 0x52, sft_ifs = 0x37;
// The NUL device header in the List of Lists (+22h), the head of DOS's chain
// of device headers: a name that is a character device's is looked up there.
extern farptr nul_device;
extern uint16_t remote_header[7];

constexpr uint16_t flag_cf = 0x0001;

inline void set_result_ok() { caller_regs.flags &= ~flag_cf; }
// AX = code, carry set; out of line, as the services fail in many places.
void set_result_error(uint16_t code);

// The root and the cache records lie one after the other, so a link is an
// index from the root.
static_assert(__builtin_offsetof(drive_rec, cache) == __builtin_offsetof(drive_rec, root) + sizeof(dir_entry));
inline dir_entry& entry_at(drive_rec& d, uint8_t link) {
  return reinterpret_cast<dir_entry*>(reinterpret_cast<uint8_t*>(&d) + __builtin_offsetof(drive_rec, root))[link];
}

// drive_table[cur_drive].
drive_rec& cur_rec();

// The saved path and flags, copied to and from the CDS entry in one piece.
static_assert(__builtin_offsetof(drive_rec, saved_cds_flags) == __builtin_offsetof(drive_rec, saved_cds_path) + 0x43);
constexpr uint16_t saved_cds_head = 0x43 + 2;

// Links root and the ten cache records of a drive into one circular list.
void link_cache_list(drive_rec& d);
