// The host-side DOS application: each call puts its names and buffers in the
// shell's caller area and issues INT 21h from the caller's stack.
#include "rig/dos/api.h"

#include <algorithm>
#include <cctype>

#include "rig/pc.h"

namespace rig {

// Drives the simulated DOS the way a real program would. A method loads a register set, places any
// name or buffer in the shell's caller area, passes through int21 and turns the returned registers
// into a plain value. Most calls report failure through CF, which result() reads, while the FCB
// calls report through AL. The buffers in the caller area are shared by all methods, so a later
// call may overwrite what an earlier one left there. Searches also keep their state in guest
// memory between calls, in the current DTA or in the API's FCB.
dos_api::dos_api(pc& p) : m_(p.mach()), d_(p.kernel()) {}
dos_api::dos_api(machine& m, dos& d) : m_(m), d_(d) {}

cpu_regs dos_api::int21(cpu_regs r) {
  // An ss of 0 means the caller chose no stack. Only the low half of ESP is replaced, so bits the
  // caller set in the upper half survive.
  if (r.ss == 0) {
    r.ss = d_.caller_seg();
    r.esp = (r.esp & 0xFFFF0000u) | d_.caller_sp();
  }
  // Overrides whatever CF the caller put in r, so carry_in is the only way to choose it.
  r.set_cf(carry_in);
  m_.call_int(0x21, r);
  return r;
}

void dos_api::put_name(uint32_t at, const std::string& s) {
  // 127 characters plus the terminating NUL fill the 128 bytes exactly. A longer name is cut
  // silently, since one more byte at name_buf would run into name2_buf, 80h further on.
  std::string t = s.substr(0, 0x7F);  // the area holds 128 bytes
  m_.write(at, t.c_str(), t.size() + 1);
}

// For services that take their name at DS:DX. AX, DS and DX in r are overwritten; other registers,
// such as CX or ES:DI, reach DOS as the caller set them.
cpu_regs dos_api::name_call(uint16_t ax, const std::string& path, cpu_regs r) {
  put_name(name_buf(), path);
  r.set_ax(ax);
  r.ds = d_.caller_seg();
  r.set_dx(off_of(name_buf()));
  return int21(r);
}

// ---------------------------------------------------------------- handles

dos_value<uint16_t> dos_api::open(const std::string& path, uint8_t mode) {
  cpu_regs r = name_call(uint16_t(0x3D00 | mode), path);
  dos_value<uint16_t> v{result(r)};
  if (v.ok) v.value = r.ax();
  return v;
}

dos_value<ext_opened> dos_api::ext_open(const std::string& path, uint16_t mode, uint16_t action, uint16_t attr) {
  // Function 6Ch takes its name at DS:SI and uses DX for the action, so name_call does not fit
  // here.
  put_name(name_buf(), path);
  cpu_regs r;
  r.eax = 0x6C00, r.ebx = mode, r.ecx = attr, r.edx = action;
  r.ds = d_.caller_seg(), r.esi = off_of(name_buf());
  r = int21(r);
  dos_value<ext_opened> v{result(r)};
  if (v.ok) v.value = {r.ax(), r.cx()};
  return v;
}

dos_value<uint16_t> dos_api::ext_attr(uint16_t handle, uint8_t fn, uint16_t size, uint16_t which) {
  cpu_regs r;
  r.eax = 0x5700u | fn, r.ebx = handle, r.ecx = size, r.esi = which;
  // The attribute buffer is data_buf() whatever fn is, so input must be written there before the
  // call and output fetched before a later read() reuses the area.
  r.es = d_.caller_seg(), r.edi = off_of(data_buf());
  r = int21(r);
  dos_value<uint16_t> v{result(r)};
  if (v.ok) v.value = r.cx();
  return v;
}

dos_value<uint16_t> dos_api::drive_remote(uint8_t drive) {
  cpu_regs r;
  r.eax = 0x4409, r.ebx = drive;
  r = int21(r);
  dos_value<uint16_t> v{result(r)};
  if (v.ok) v.value = r.dx();
  return v;
}

dos_result dos_api::close(uint16_t handle) {
  cpu_regs r;
  r.eax = 0x3E00, r.ebx = handle;
  return result(int21(r));
}

dos_value<uint16_t> dos_api::read_far(uint16_t handle, uint16_t seg, uint16_t off, uint16_t count) {
  cpu_regs r;
  r.eax = 0x3F00, r.ebx = handle, r.ecx = count, r.ds = seg, r.edx = off;
  r = int21(r);
  dos_value<uint16_t> v{result(r)};
  if (v.ok) v.value = r.ax();
  return v;
}

// Each chunk lands in data_buf() and is copied out before the next call overwrites it. A count of
// 10000h becomes reads of 7000h, 7000h and 2000h bytes. On an error the bytes gathered so far stay
// in the value although ok is false.
dos_value<std::vector<uint8_t>> dos_api::read(uint16_t handle, uint32_t count) {
  dos_value<std::vector<uint8_t>> v;
  while (count) {
    uint16_t want = uint16_t(std::min<uint32_t>(count, read_chunk));
    auto got = read_far(handle, d_.caller_seg(), off_of(data_buf()), want);
    if (!got.ok) {
      v.ok = false, v.error = got.error;
      return v;
    }
    size_t at = v.value.size();
    // The clamp to want keeps an AX larger than the request from copying bytes beyond the chunk.
    v.value.resize(at + std::min(got.value, want));
    m_.read(data_buf(), v.value.data() + at, v.value.size() - at);
    if (got.value < want) break;
    count -= want;
  }
  return v;
}

dos_value<uint32_t> dos_api::seek(uint16_t handle, uint8_t method, int32_t offset) {
  cpu_regs r;
  r.eax = 0x4200u | method, r.ebx = handle;
  // The signed offset travels as two halves in CX:DX: -2 goes out as CX = FFFFh, DX = FFFEh. The
  // new position comes back the other way, in DX:AX.
  r.ecx = uint16_t(uint32_t(offset) >> 16), r.edx = uint16_t(offset);
  r = int21(r);
  dos_value<uint32_t> v{result(r)};
  if (v.ok) v.value = uint32_t(r.dx()) << 16 | r.ax();
  return v;
}

dos_value<uint16_t> dos_api::dup(uint16_t handle) {
  cpu_regs r;
  r.eax = 0x4500, r.ebx = handle;
  r = int21(r);
  dos_value<uint16_t> v{result(r)};
  if (v.ok) v.value = r.ax();
  return v;
}

dos_result dos_api::dup2(uint16_t handle, uint16_t target) {
  cpu_regs r;
  r.eax = 0x4600, r.ebx = handle, r.ecx = target;
  return result(int21(r));
}

dos_result dos_api::commit(uint16_t handle) {
  cpu_regs r;
  r.eax = 0x6800, r.ebx = handle;
  return result(int21(r));
}

dos_value<uint16_t> dos_api::device_info(uint16_t handle) {
  cpu_regs r;
  r.eax = 0x4400, r.ebx = handle;
  r = int21(r);
  dos_value<uint16_t> v{result(r)};
  if (v.ok) v.value = r.dx();
  return v;
}

// ---------------------------------------------------------------- searches

found_file dos_api::from_dta() {
  found_file f;
  // Asking for the DTA is itself an INT 21h call (2Fh), so each successful search step issues two
  // calls.
  const uint32_t a = dta();
  m_.read(a, f.dta.data(), f.dta.size());
  f.attr = f.dta[0x15];
  f.time = uint16_t(f.dta[0x16] | f.dta[0x17] << 8);
  f.date = uint16_t(f.dta[0x18] | f.dta[0x19] << 8);
  // The top byte is widened to unsigned before its shift, because a value of 80h or more would not
  // fit a signed int.
  f.size = uint32_t(f.dta[0x1A] | f.dta[0x1B] << 8 | f.dta[0x1C] << 16 | uint32_t(f.dta[0x1D]) << 24);
  // The name field is 13 bytes, 1Eh to 2Ah; the bound stops the loop even when no NUL is found.
  for (int i = 0x1E; i < 0x2B && f.dta[size_t(i)]; ++i) f.name += char(f.dta[size_t(i)]);
  return f;
}

dos_value<found_file> dos_api::find_first(const std::string& pattern, uint16_t attr) {
  cpu_regs r;
  r.ecx = attr;
  r = name_call(0x4E00, pattern, r);
  dos_value<found_file> v{result(r)};
  if (v.ok) v.value = from_dta();
  return v;
}

// Takes no pattern: DOS continues from the state in the current DTA, so changing the DTA or
// starting another search in it between steps breaks the sequence.
dos_value<found_file> dos_api::find_next() {
  cpu_regs r;
  r.eax = 0x4F00;
  r = int21(r);
  dos_value<found_file> v{result(r)};
  if (v.ok) v.value = from_dta();
  return v;
}

std::vector<found_file> dos_api::list(const std::string& pattern, uint16_t attr) {
  std::vector<found_file> all;
  // A directory of a CD collection may hold thousands of entries; the bound
  // only keeps a redirector that never says "no more files" from hanging.
  for (auto f = find_first(pattern, attr); f.ok && all.size() < 100000; f = find_next()) all.push_back(f.value);
  return all;
}

std::string dos_api::fcb_name(const std::string& pattern) {
  std::string s = pattern;
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  std::string base = s, ext;
  if (size_t dot = s.find('.'); dot != std::string::npos) base = s.substr(0, dot), ext = s.substr(dot + 1);
  auto field = [](const std::string& t, size_t n) {
    std::string r;
    for (char c : t) {
      if (r.size() == n) break;
      if (c == '*') {
        r.resize(n, '?');
        break;
      }
      r += char(std::toupper(uint8_t(c)));
    }
    r.resize(n, ' ');
    return r;
  };
  return field(base, 8) + field(ext, 3);
}

fcb_found dos_api::from_fcb_dta() {
  fcb_found f;
  const uint32_t a = dta();
  const bool extended = m_.rd8(a) == 0xFF;
  // A drive byte and a 32-byte directory entry make 33; the extended header adds 7 in front.
  f.dta.resize(extended ? 40 : 33);
  m_.read(a, f.dta.data(), f.dta.size());
  const uint32_t e = a + (extended ? 7 : 0);
  f.drive = m_.rd8(e);
  // The directory entry starts at e + 1, behind the drive byte, hence the + 1 in each offset
  // below.
  for (int i = 0; i < 11; ++i) f.name += char(m_.rd8(e + 1 + i));
  f.attr = m_.rd8(e + 1 + 0x0B);
  f.time = m_.rd16(e + 1 + 0x16);
  f.date = m_.rd16(e + 1 + 0x18);
  f.size = m_.rd32(e + 1 + 0x1C);
  return f;
}

dos_value<fcb_found> dos_api::fcb_find_first(uint8_t drive, const std::string& name11, std::optional<uint8_t> attr) {
  const uint32_t f = fcb_buf();
  // 2Ch bytes cover the 7-byte extended header and a 25h-byte FCB, clearing what an earlier call
  // left.
  for (int i = 0; i < 0x2C; ++i) m_.wr8(f + i, 0);
  uint32_t n = f;
  if (attr) {
    m_.wr8(f, 0xFF);
    m_.wr8(f + 6, *attr);
    // With an attribute the ordinary FCB begins behind the header, but DS:DX still points at the
    // FFh byte that marks it as extended.
    n += 7;
  }
  std::string name = name11;
  name.resize(11, ' ');
  m_.wr8(n, drive);
  m_.write(n + 1, name.data(), 11);
  cpu_regs r;
  r.eax = 0x1100, r.ds = d_.caller_seg(), r.edx = off_of(f);
  r = int21(r);
  dos_value<fcb_found> v;
  v.ok = r.al() == 0;
  // AL only tells success from failure, so every failure is reported as 12h, "no more files".
  if (!v.ok) v.error = 0x12;
  if (v.ok) v.value = from_fcb_dta();
  return v;
}

dos_value<uint8_t> dos_api::fcb_open(uint8_t drive, const std::string& name11) {
  const uint32_t f = fcb_buf();
  // This clears the same FCB a search uses, so fcb_find_next cannot continue a search across this
  // call.
  for (int i = 0; i < 0x25; ++i) m_.wr8(f + i, 0);
  std::string name = name11;
  name.resize(11, ' ');
  m_.wr8(f, drive);
  m_.write(f + 1, name.data(), 11);
  cpu_regs r;
  r.eax = 0x0F00, r.ds = d_.caller_seg(), r.edx = off_of(f);
  r = int21(r);
  dos_value<uint8_t> v;
  v.ok = r.al() == 0;
  // CF and AX carry no error code here, so it is taken directly from the kernel object, without
  // another INT 21h.
  if (!v.ok) v.error = d_.last_error();
  if (v.ok) v.value = m_.rd8(f + 0x18);
  return v;
}

dos_value<fcb_found> dos_api::fcb_find_next() {
  cpu_regs r;
  r.eax = 0x1200, r.ds = d_.caller_seg(), r.edx = off_of(fcb_buf());
  r = int21(r);
  dos_value<fcb_found> v;
  v.ok = r.al() == 0;
  if (!v.ok) v.error = 0x12;
  if (v.ok) v.value = from_fcb_dta();
  return v;
}

// ---------------------------------------------------------------- names

dos_result dos_api::chdir(const std::string& path) { return result(name_call(0x3B00, path)); }
dos_result dos_api::mkdir(const std::string& path) { return result(name_call(0x3900, path)); }
dos_result dos_api::rmdir(const std::string& path) { return result(name_call(0x3A00, path)); }
dos_result dos_api::unlink(const std::string& path) { return result(name_call(0x4100, path)); }
dos_result dos_api::rename(const std::string& from, const std::string& to) {
  // The new name needs its own buffer, since name_call puts the old one in name_buf().
  put_name(name2_buf(), to);
  cpu_regs r;
  r.es = d_.caller_seg(), r.edi = off_of(name2_buf());
  return result(name_call(0x5600, from, r));
}
dos_result dos_api::setattr(const std::string& path, uint16_t attr) {
  cpu_regs r;
  r.set_cx(attr);
  return result(name_call(0x4301, path, r));
}
dos_value<uint16_t> dos_api::create(const std::string& path, uint16_t attr, bool create_new) {
  cpu_regs r;
  r.set_cx(attr);
  // 5Bh fails when the file already exists, while 3Ch truncates it.
  r = name_call(create_new ? 0x5B00 : 0x3C00, path, r);
  dos_value<uint16_t> v{result(r)};
  if (v.ok) v.value = r.ax();
  return v;
}

dos_value<uint16_t> dos_api::getattr(const std::string& path) {
  cpu_regs r = name_call(0x4300, path);
  dos_value<uint16_t> v{result(r)};
  if (v.ok) v.value = r.cx();
  return v;
}

disk_space dos_api::disk_free(uint8_t drive) {
  cpu_regs r;
  r.eax = 0x3600, r.edx = drive;
  r = int21(r);
  // 36h signals a bad drive by AX = FFFFh, not CF, so callers must test valid() before using the
  // numbers.
  return {r.ax(), r.bx(), r.cx(), r.dx()};
}

dos_value<std::string> dos_api::getcwd(uint8_t drive) {
  cpu_regs r;
  r.eax = 0x4700, r.edx = drive, r.ds = d_.caller_seg(), r.esi = off_of(name2_buf());
  r = int21(r);
  dos_value<std::string> v{result(r)};
  if (v.ok) v.value = m_.read_str(name2_buf(), 64);
  return v;
}

dos_value<std::string> dos_api::truename(const std::string& path) {
  put_name(name_buf(), path);
  cpu_regs r;
  r.eax = 0x6000, r.ds = d_.caller_seg(), r.esi = off_of(name_buf());
  // Input and output use separate buffers, so DOS does not overwrite the path while resolving it.
  r.es = d_.caller_seg(), r.edi = off_of(name2_buf());
  r = int21(r);
  dos_value<std::string> v{result(r)};
  if (v.ok) v.value = m_.read_str(name2_buf(), 128);
  return v;
}

uint8_t dos_api::set_drive(uint8_t drive) {
  cpu_regs r;
  r.eax = 0x0E00, r.edx = drive;
  return int21(r).al();
}

uint8_t dos_api::current_drive() {
  cpu_regs r;
  r.eax = 0x1900;
  return int21(r).al();
}

void dos_api::set_dta(uint16_t seg, uint16_t off) {
  cpu_regs r;
  r.eax = 0x1A00, r.ds = seg, r.edx = off;
  int21(r);
}

uint32_t dos_api::dta() {
  cpu_regs r;
  r.eax = 0x2F00;
  r = int21(r);
  return lin(r.es, r.bx());
}

extended_error dos_api::last_error() {
  cpu_regs r;
  r.eax = 0x5900;
  r = int21(r);
  // BH is the class, BL the action and CH the locus: BX = 0803h with CH = 2 gives class 8, action
  // 3, locus 2.
  return {r.ax(), uint8_t(r.bx() >> 8), uint8_t(r.bx()), uint8_t(r.cx() >> 8)};
}

void dos_api::disk_reset() {
  cpu_regs r;
  r.eax = 0x0D00;
  int21(r);
}

dos_value<std::vector<uint8_t>> dos_api::read_file(const std::string& path) {
  dos_value<std::vector<uint8_t>> v;
  auto h = open(path, 0);
  if (!h.ok) {
    v.ok = false, v.error = h.error;
    return v;
  }
  v = read(h.value, 64u << 20);  // a bound for a file that never ends
  // The handle is closed even after a failed read, and the result of close is ignored so that v
  // keeps the outcome of the read.
  close(h.value);
  return v;
}

// ---------------------------------------------------------------- processes

uint16_t dos_api::start_child(const std::string& program, const std::string& tail) {
  return d_.create_process(program, tail);
}

// 4Ch ends whichever process is current, so each call should pair with an earlier start_child.
void dos_api::end_child(uint8_t code) {
  cpu_regs r;
  r.eax = 0x4C00u | code;
  int21(r);
}

}  // namespace rig
