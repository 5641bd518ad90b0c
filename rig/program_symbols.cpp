// Where the program's globals are in a copy's memory block under the native
// backend: the offset of each within the data section, plus 0100h for the
// PSP in front of it. (Under the CPU backend the build's symbol table says.)
#include <cstring>
#include <functional>
#include <string>

#include "driver/driver.h"
#include "resident/state.h"
#include "rig/core/native.h"
#include "volume/volume.h"

namespace rig {

#define VTX_SYM(x) \
  { #x, static_cast < const void*>(&x) }

struct native_symbol {
  const char* name;
  const void* at;
};

static const native_symbol native_symbols[] = {
    VTX_SYM(drive_table),   VTX_SYM(drive_count),   VTX_SYM(first_drive),  VTX_SYM(cur_drive),
    VTX_SYM(driver_table),  VTX_SYM(driver_names),  VTX_SYM(driver_count), VTX_SYM(open_files),
    VTX_SYM(caller_regs),   VTX_SYM(chain_flag),    VTX_SYM(busy_flag),    VTX_SYM(prev_int2f),
    VTX_SYM(private_stack), VTX_SYM(private_sp),    VTX_SYM(data_seg),     VTX_SYM(own_psp),
    VTX_SYM(dos_major),     VTX_SYM(dos_minor),     VTX_SYM(sda_dta),      VTX_SYM(sda_psp),
    VTX_SYM(sda_fn1),       VTX_SYM(sda_srch_attr), VTX_SYM(sda_cur_sft),  VTX_SYM(sda_ext_action),
    VTX_SYM(sector_buf),    VTX_SYM(ctl_block),     VTX_SYM(sector_ptr),   VTX_SYM(pt_rec),
};

// Offset of a program global within its copy's block, or -1.
long native_symbol_offset(const std::string& name) {
  native_host& h = native_host::get();
  for (const auto& s : native_symbols)
    if (name == s.name) return 0x100 + long(static_cast<const uint8_t*>(s.at) - h.section());
  return -1;
}

// Routines a test may call directly, with the DOS build's calling
// convention in mind: integer arguments only, and a pointer argument is an
// offset in the copy's segment (the native wrapper fetches what it points
// at from the simulated memory).
namespace {

struct native_routine {
  const char* name;
  uint32_t (*fn)(const uint32_t* a);
};

const char* near_arg(uint32_t off) {
  static char buf[256];
  native_host& h = native_host::get();
  h.mach->read(h.current->data_lin - 0x100 + (off & 0xFFFF), buf, sizeof buf);
  return buf;
}

const native_routine native_routines[] = {
    {"read_sector", [](const uint32_t* a) -> uint32_t { return read_sector(a[0], a[1]); }},
    {"sector_cache_clear", [](const uint32_t*) -> uint32_t { return sector_cache_clear(), 0; }},
    {"mount_volume", [](const uint32_t* a) -> uint32_t { return mount_volume(uint16_t(a[0])); }},
    {"pt_lookup", [](const uint32_t* a) -> uint32_t { return pt_lookup(near_arg(a[0]), uint16_t(a[1])); }},
    {"pt_open", [](const uint32_t* a) -> uint32_t { return pt_open(uint16_t(a[0])); }},
    {"pt_next", [](const uint32_t*) -> uint32_t { return pt_next(); }},
    {"msf_to_lba",
     [](const uint32_t* a) -> uint32_t { return msf_to_lba(reinterpret_cast<const uint8_t*>(near_arg(a[0]))); }},
};

}  // namespace

bool native_routine_call(const std::string& name, const uint32_t* args, uint32_t* result) {
  for (const auto& r : native_routines)
    if (name == r.name) {
      *result = r.fn(args);
      return true;
    }
  return false;
}

}  // namespace rig
