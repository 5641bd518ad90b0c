// A DOS application on the host side: every call is an INT 21h issued
// through the machine from the shell's caller stack, with names and buffers
// in the shell's caller area, so a redirector on INT 2Fh is reached exactly as
// DOS reaches it. Results come back as plain values. Tests, benchmarks and the
// simulator's shell commands (DIR, CD, TYPE, COPY) are built on it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rig/core/machine.h"
#include "rig/dos/dos.h"

namespace rig {

class pc;

// CF and the error code of a call.
struct dos_result {
  bool ok = true;
  uint16_t error = 0;  // AX when CF came back set
  explicit operator bool() const { return ok; }
};
template <class T>
struct dos_value : dos_result {
  T value{};
};

// What find first / find next left in the caller's DTA.
struct found_file {
  std::string name;  // "NAME.EXT" as DOS built it at DTA+1Eh
  uint8_t attr = 0;
  uint16_t time = 0, date = 0;
  uint32_t size = 0;
  std::array<uint8_t, 43> dta{};  // the raw bytes
};

// What an FCB search left in the caller's DTA.
struct fcb_found {
  uint8_t drive = 0;  // 1 = A:
  std::string name;   // 11 bytes, blank padded, as in the directory entry
  uint8_t attr = 0;
  uint16_t time = 0, date = 0;
  uint32_t size = 0;
  std::vector<uint8_t> dta;  // the raw bytes: 33, or 40 behind an extended FCB's header
};

struct ext_opened {
  uint16_t handle = 0;
  uint16_t action = 0;  // CX as the caller got it back
};

// 36h as the caller sees it: AX = FFFFh for a bad drive.
struct disk_space {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
  bool valid() const { return ax != 0xFFFF; }
};

struct extended_error {
  uint16_t code = 0;
  uint8_t error_class = 0, action = 0, locus = 0;
};

class dos_api {
 public:
  explicit dos_api(pc& p);
  dos_api(machine& m, dos& d);

  machine& mach() { return m_; }
  dos& kernel() { return d_; }

  // CF on entry to every call (a redirector that forgets to clear it fails).
  bool carry_in = false;
  // The plain INT 21h: SS:SP default to the shell's caller stack when ss is 0;
  // FLAGS as given, CF from carry_in.
  cpu_regs int21(cpu_regs r);

  // Handles
  dos_value<uint16_t> open(const std::string& path, uint8_t mode = 0);
  dos_value<ext_opened> ext_open(const std::string& path, uint16_t mode, uint16_t action, uint16_t attr = 0);
  dos_result close(uint16_t handle);
  // Reads up to count bytes in calls of at most read_chunk bytes; stops at a
  // short read.
  dos_value<std::vector<uint8_t>> read(uint16_t handle, uint32_t count);
  // One 3Fh into seg:off exactly as given; the value is AX.
  dos_value<uint16_t> read_far(uint16_t handle, uint16_t seg, uint16_t off, uint16_t count);
  dos_value<uint32_t> seek(uint16_t handle, uint8_t method, int32_t offset);
  dos_value<uint16_t> dup(uint16_t handle);
  dos_result dup2(uint16_t handle, uint16_t target);
  dos_result commit(uint16_t handle);
  dos_value<uint16_t> device_info(uint16_t handle);  // 4400h: DX
  // 5702h (fn 2), 5703h (3), 5704h (4): extended attributes of a handle
  // (DOS 4.x), SI = which (FFFFh all), CX = size of the buffer at data_buf().
  // The value is CX as the caller got it back.
  dos_value<uint16_t> ext_attr(uint16_t handle, uint8_t fn, uint16_t size, uint16_t which = 0xFFFF);
  dos_value<uint16_t> drive_remote(uint8_t drive);  // 4409h: DX (bit 12 remote), 0 = current, 1 = A:

  // Searches, in the current DTA
  dos_value<found_file> find_first(const std::string& pattern, uint16_t attr = 0);
  dos_value<found_file> find_next();
  // Every match of a pattern, as DIR lists them.
  std::vector<found_file> list(const std::string& pattern, uint16_t attr = 0x16);
  // FCB searches with the API's own FCB; name11 as in an FCB ("????????TXT"),
  // drive 0 = current; an attribute makes it an extended FCB.
  dos_value<fcb_found> fcb_find_first(uint8_t drive, const std::string& name11,
                                      std::optional<uint8_t> attr = std::nullopt);
  dos_value<fcb_found> fcb_find_next();
  // 0Fh on the API's FCB: the value is the SFT number DOS put at FCB+18h.
  dos_value<uint8_t> fcb_open(uint8_t drive, const std::string& name11);
  // "*.TXT" → "????????TXT", as DOS's parse of a file name into an FCB.
  static std::string fcb_name(const std::string& pattern);

  // Names and directories
  dos_result chdir(const std::string& path);
  // The calls that would change a drive: 39h, 3Ah, 41h, 56h (to ES:DI),
  // 4301h (CX), 3Ch and 5Bh (CX; the value is the handle).
  dos_result mkdir(const std::string& path);
  dos_result rmdir(const std::string& path);
  dos_result unlink(const std::string& path);
  dos_result rename(const std::string& from, const std::string& to);
  dos_result setattr(const std::string& path, uint16_t attr);
  dos_value<uint16_t> create(const std::string& path, uint16_t attr, bool create_new = false);
  dos_value<uint16_t> getattr(const std::string& path);  // 4300h: CX
  disk_space disk_free(uint8_t drive);                   // 0 = current, 1 = A:
  dos_value<std::string> getcwd(uint8_t drive);          // 0 = current
  dos_value<std::string> truename(const std::string& path);
  uint8_t set_drive(uint8_t drive);  // 0 = A:; returns the number of drives
  uint8_t current_drive();           // 0 = A:
  void set_dta(uint16_t seg, uint16_t off);
  uint32_t dta();  // linear, from 2Fh
  extended_error last_error();
  void disk_reset();

  // Whole files, for TYPE and COPY.
  dos_value<std::vector<uint8_t>> read_file(const std::string& path);

  // A child process: created by DOS (it becomes the current PSP), calls are
  // then made as that process, and end_child ends it with 4Ch so DOS closes
  // its handles as at any exit.
  uint16_t start_child(const std::string& program = "C:\\CHILD.COM", const std::string& tail = "");
  void end_child(uint8_t code = 0);

  // The caller area: a name at name_buf, another at name2_buf (truename's
  // output), the API's FCB, and the read buffer.
  uint32_t name_buf() const { return d_.caller_buffer(); }
  uint32_t name2_buf() const { return d_.caller_buffer() + 0x80; }
  uint32_t fcb_buf() const { return d_.caller_buffer() + 0x100; }
  uint32_t data_buf() const { return d_.caller_buffer() + 0x200; }
  static constexpr uint16_t read_chunk = 0x7000;

 private:
  uint16_t off_of(uint32_t linear) const { return uint16_t(linear - lin(d_.caller_seg(), 0)); }
  void put_name(uint32_t at, const std::string& s);
  cpu_regs name_call(uint16_t ax, const std::string& path, cpu_regs r = {});
  static dos_result result(const cpu_regs& r) { return {!r.cf(), r.cf() ? r.ax() : uint16_t(0)}; }
  found_file from_dta();
  fcb_found from_fcb_dta();

  machine& m_;
  dos& d_;
};

}  // namespace rig
