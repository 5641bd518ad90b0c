// Handles and files: SFT and handle allocation, open and extended open (a
// device of the chain, a local file, or a file of a network drive through the
// redirector), read, seek, close, dup, commit and IOCTL on a handle; and the
// path calls that work on a name without a handle: chdir, get attributes,
// disk free, get current directory, truename.
//
// Local drives (A: to C:) have no file system in the rig unless a FAT disk
// was added (disk.cpp), whose files open and read; otherwise a local file
// opens only when add_local_file named it, reads as empty, and other local
// file requests get DOS's errors without a redirector call.
#include <algorithm>
#include <cctype>

#include "rig/dos/dos.h"
#include "rig/dos/layout.h"

namespace rig {

using namespace dosk;

namespace {
// The codes each function's callers expect; MS-DOS maps others into the last.
constexpr std::initializer_list<uint8_t> open_codes = {3, 2, 0x0C, 4, 0x1A, 5};
constexpr std::initializer_list<uint8_t> chdir_codes = {2, 3};
constexpr std::initializer_list<uint8_t> close_codes = {6};
constexpr std::initializer_list<uint8_t> read_codes = {6, 5};
constexpr std::initializer_list<uint8_t> seek_codes = {6, 1};
constexpr std::initializer_list<uint8_t> attr_codes = {3, 2, 1, 5};

bool mode_ok(uint8_t mode) { return (mode & 7) <= 2 && !(mode & 0x08) && ((mode >> 4) & 7) <= 4; }
}  // namespace

// ---------------------------------------------------------------- handles

uint32_t dos::handle_sft(uint16_t handle) const {
  jft_ref j = jft(current_psp());
  if (handle >= j.size) return 0;
  uint8_t idx = m_.rd8(j.at + handle);
  if (idx == 0xFF || idx >= sft_count()) return 0;
  return sft(idx);
}

int dos::free_handle(uint16_t psp) const {
  jft_ref j = jft(psp);
  for (uint16_t h = 0; h < j.size; ++h)
    if (m_.rd8(j.at + h) == 0xFF) return h;
  return -1;
}

int dos::free_sft() const {
  for (int i = 0; i < sft_count(); ++i)
    if (m_.rd16(sft(i) + sft_ref) == 0) return i;
  return -1;
}

// ---------------------------------------------------------------- open

// 3Dh (mode in AL, name at DS:DX) and 6C00h (mode in BX, attribute CX,
// action DX, name at DS:SI).
void dos::open(cpu_regs& r, uint16_t name_seg, uint16_t name_off, uint8_t mode, bool extended) {
  // Access 0 to 2, bit 3 reserved, sharing mode 0 to 4; bit 7 (no
  // inheritance) is free.
  if (!mode_ok(mode)) return fail(r, e_access);
  const uint16_t action = r.dx(), attr = r.cx(), ext_mode = r.bx();
  if (extended && (action == 0 || (action & 0xFF00) || (action & 0x0F) > 2 || (action >> 4) > 1))
    return fail(r, e_function);
  const uint16_t psp = current_psp();
  const int handle = free_handle(psp), slot = free_sft();
  if (handle < 0 || slot < 0) return fail(r, e_handles);

  qualified q = qualify(name_seg, name_off, r);
  if (q.error) return fail(r, q.error);
  // FreeDOS's 3Dh and 6Ch answer a name with wildcards, on any drive, with 3
  // (path not found; seen on the real kernel), where the MS-DOS flavour
  // gives 2.
  if (freedos() && q.wild()) return fail(r, e_path);
  if (!q.remote || q.device) return open_local(r, q, mode, handle, slot);
  if (q.wild()) return fail(r, e_file);

  const uint32_t e = sft(slot);
  const jft_ref j = jft(psp);
  if (freedos()) {
    // FreeDOS clears the entry; its reference count stays 0 during the call.
    for (int i = 0; i < sft_entry_size(); ++i) m_.wr8(e + i, 0);
  } else {
    // MS-DOS marks it busy and leaves the rest as its last use left it.
    m_.wr16(e + sft_ref, 0xFFFF);
  }
  m_.wr16(e + sft_mode, mode);
  m_.wr16(e + sft_machine, 0);
  m_.wr16(e + sft_owner, psp);
  m_.wr8(j.at + uint32_t(handle), uint8_t(slot));
  m_.wr8(sda_field("open_mode"), mode);
  put_far(sda_field("cur_sft"), sft_seg, sft_off(e));
  if (extended) {
    m_.wr16(sda_field("ext_action"), action);
    m_.wr16(sda_field("ext_attr"), attr);
    m_.wr16(sda_field("ext_mode"), ext_mode);
  }
  // MS-DOS 4.x answers an extended open from the caller's register frame,
  // where the remote open leaves CX = 0 unless the redirector writes there.
  if (extended && msdos4()) m_.wr16(frame() + frame_cx, 0);
  cpu_regs c = r;
  c.es = sft_seg, c.edi = sft_off(e);
  cpu_regs out = extended ? redirect(0x2E, c) : redirect(0x16, c, uint16_t(mode));
  if (out.cf()) {
    m_.wr16(e + sft_ref, 0);
    m_.wr8(j.at + uint32_t(handle), 0xFF);
    return fail(r, out.al(), open_codes);
  }
  if (freedos()) {
    if (m_.rd16(e + sft_ref) == 0) m_.wr16(e + sft_ref, 1);
  } else {
    m_.wr16(e + sft_ref, 1);
  }
  r.set_ax(uint16_t(handle));
  if (extended && freedos()) r.set_cx(out.cx());                    // MS-DOS keeps the caller's CX
  if (extended && msdos4()) r.set_cx(m_.rd16(frame() + frame_cx));  // and 4.x throws the redirector's away
  succeed(r);
}

// A device of the chain or a file add_local_file named (matched as given).
void dos::open_local(cpu_regs& r, const qualified& q, uint8_t mode, int handle, int slot) {
  if (open_disk_file(r, q, mode, handle, slot)) return;
  const std::string& path = q.as_given;
  auto file = std::find_if(local_files_.begin(), local_files_.end(),
                           [&](const local_file& f) { return f.name == upper(path); });
  bool is_file = !q.device && q.drive == 2 && file != local_files_.end();
  if (!q.device && !is_file) return fail(r, e_file);
  // A read-only file of a FAT disk: DOS refuses write access itself.
  if (is_file && (file->attr & 0x01) && (mode & 7) != 0) return fail(r, e_denied, open_codes);
  const uint16_t psp = current_psp();
  const jft_ref j = jft(psp);
  const uint16_t dseg = q.dev_seg, doff = q.dev_off;
  uint32_t e = sft(slot);
  for (int i = 0; i < sft_entry_size(); ++i) m_.wr8(e + i, 0);
  m_.wr16(e + sft_ref, 1);
  m_.wr16(e + sft_mode, mode);
  m_.wr16(e + sft_owner, psp);
  if (q.device) {
    uint16_t attr = m_.rd16(lin(dseg, doff) + dev_attr);
    m_.wr16(e + sft_devinfo, uint16_t(0x00C0 | (attr & 0x001F) | (attr & 0x6800)));
    m_.wr16(e + sft_devptr, doff), m_.wr16(e + sft_devptr + 2, dseg);
    std::string name8(8, ' ');
    m_.read(lin(dseg, doff) + dev_name, name8.data(), 8);
    m_.write(e + sft_name, (name8 + "   ").data(), 11);
  } else {
    m_.wr16(e + sft_devinfo, info_clean | 2);  // C:, not written since opened
    std::string base = device_part(path), ext;
    std::string up = upper(path);
    size_t slash = up.find_last_of("\\/:");
    std::string last = slash == std::string::npos ? up : up.substr(slash + 1);
    if (size_t dot = last.find('.'); dot != std::string::npos) ext = last.substr(dot + 1, 3);
    ext.resize(3, ' ');
    m_.write(e + sft_name, (pad8(base) + ext).data(), 11);
  }
  m_.wr8(j.at + uint32_t(handle), uint8_t(slot));
  m_.wr8(sda_field("open_mode"), mode);
  put_far(sda_field("cur_sft"), sft_seg, sft_off(e));
  if (q.device && (m_.rd16(lin(dseg, doff) + dev_attr) & attr_openclose)) device_request(dseg, doff, 13, 0x0D, 0, 0);
  if (r.ah() == 0x6C) r.set_cx(1);  // opened (AH read before AX becomes the handle)
  r.set_ax(uint16_t(handle));
  succeed(r);
}

// ---------------------------------------------------------------- close, dup

// Closes a handle of a process. A remote file's handle is freed before DOS
// calls the redirector, which drops the reference itself; an error is
// reported but the handle stays closed.
uint16_t dos::close_handle(uint16_t psp, uint16_t handle) {
  jft_ref j = jft(psp);
  if (handle >= j.size) return e_handle;
  uint8_t idx = m_.rd8(j.at + handle);
  if (idx == 0xFF || idx >= sft_count()) return e_handle;
  m_.wr8(j.at + handle, 0xFF);
  uint32_t e = sft(idx);
  put_far(sda_field("cur_sft"), sft_seg, sft_off(e));
  const uint16_t info = m_.rd16(e + sft_devinfo);
  if (info & info_remote) {
    cpu_regs c;
    c.es = sft_seg, c.edi = sft_off(e);
    cpu_regs out = redirect(0x06, c);
    return out.cf() ? uint16_t(out.al() ? out.al() : e_handle) : 0;
  }
  uint16_t ref = m_.rd16(e + sft_ref);
  if (ref) m_.wr16(e + sft_ref, uint16_t(ref - 1));
  if (ref <= 1) disk_files_.erase(idx);
  if (info & info_device) {
    uint16_t doff = m_.rd16(e + sft_devptr), dseg = m_.rd16(e + sft_devptr + 2);
    if (m_.rd16(lin(dseg, doff) + dev_attr) & attr_openclose) device_request(dseg, doff, 13, 0x0E, 0, 0);
  }
  return 0;
}

void dos::close(cpu_regs& r) {
  if (uint16_t e = close_handle(current_psp(), r.bx())) return fail(r, e, close_codes);
  succeed(r);
}

// 45h: a second handle on the same SFT entry; DOS counts the reference.
void dos::dup(cpu_regs& r) {
  const uint32_t e = handle_sft(r.bx());
  if (!e) return fail(r, e_handle);
  const int h = free_handle(current_psp());
  if (h < 0) return fail(r, e_handles);
  jft_ref j = jft(current_psp());
  m_.wr8(j.at + uint32_t(h), m_.rd8(j.at + r.bx()));
  m_.wr16(e + sft_ref, uint16_t(m_.rd16(e + sft_ref) + 1));
  r.set_ax(uint16_t(h));
  succeed(r);
}

// 46h: handle CX becomes a copy of BX, closing what CX had first.
void dos::dup2(cpu_regs& r) {
  const uint32_t e = handle_sft(r.bx());
  jft_ref j = jft(current_psp());
  if (!e || r.cx() >= j.size) return fail(r, e_handle);
  if (r.cx() != r.bx()) {
    if (handle_sft(r.cx())) close_handle(current_psp(), r.cx());
    m_.wr8(j.at + r.cx(), m_.rd8(j.at + r.bx()));
    m_.wr16(e + sft_ref, uint16_t(m_.rd16(e + sft_ref) + 1));
  }
  succeed(r);
}

// ---------------------------------------------------------------- read, seek

void dos::read(cpu_regs& r) {
  const uint32_t e = handle_sft(r.bx());
  if (!e) return fail(r, e_handle, read_codes);
  if ((m_.rd16(e + sft_mode) & 7) == 1) return fail(r, e_denied, read_codes);  // write-only
  const uint16_t info = m_.rd16(e + sft_devinfo);
  if (!(info & (info_remote | info_device)) && disk_files_.count(int((e - sft(0)) / sft_entry_size())))
    return read_disk_file(r, e);
  if (!(info & info_remote)) {  // a device or a local file: nothing to read here
    r.set_ax(0);
    return succeed(r);
  }
  uint16_t count = r.cx();
  if (count == 0 && !freedos()) {
    r.set_ax(0);
    return succeed(r);
  }
  // The transfer may not wrap the caller's segment; the redirector gets the
  // buffer normalised to an offset of 0 to Fh.
  if (uint32_t(r.dx()) + count > 0x10000) count = uint16_t(0x10000 - r.dx());
  const uint32_t dta_at = sda_field("dta");
  const uint32_t saved_dta = m_.rd32(dta_at);
  put_far_lin(dta_at, lin(r.ds, r.dx()));
  put_far(sda_field("cur_sft"), sft_seg, sft_off(e));
  cpu_regs c = r;
  c.es = sft_seg, c.edi = sft_off(e);
  c.set_cx(count);
  cpu_regs out = redirect(0x08, c);
  m_.wr32(dta_at, saved_dta);
  if (out.cf()) return fail(r, out.al(), read_codes);
  r.set_ax(out.cx());
  succeed(r);
}

// 4200h and 4201h DOS does itself; 4202h goes to the redirector for a remote
// file opened with a sharing mode that lets others write (MS-DOS: deny read
// 30h or deny none 40h; FreeDOS: any but compatibility, ignoring its CF).
void dos::seek(cpu_regs& r) {
  const uint32_t e = handle_sft(r.bx());
  if (!e) return fail(r, e_handle, seek_codes);
  if (r.al() > 2) return fail(r, e_function, seek_codes);
  const uint32_t offset = uint32_t(r.cx()) << 16 | r.dx();
  const uint16_t mode = m_.rd16(e + sft_mode);
  const uint8_t share = mode & 0x70;
  const bool remote = m_.rd16(e + sft_devinfo) & info_remote;
  const bool fcb = mode & 0x8000;
  uint32_t pos = 0;
  if (r.al() == 0) {
    pos = offset;
  } else if (r.al() == 1) {
    pos = m_.rd32(e + sft_pos) + offset;
  } else if (remote && !fcb && (freedos() ? share != 0 : share == 0x30 || share == 0x40)) {
    put_far(sda_field("cur_sft"), sft_seg, sft_off(e));
    cpu_regs c = r;
    c.es = sft_seg, c.edi = sft_off(e);
    cpu_regs out = redirect(0x21, c);
    if (out.cf() && !freedos()) return fail(r, out.al(), seek_codes);
    pos = uint32_t(out.dx()) << 16 | out.ax();
  } else {
    pos = m_.rd32(e + sft_size) + offset;
  }
  m_.wr32(e + sft_pos, pos);
  r.set_ax(uint16_t(pos));
  r.set_dx(uint16_t(pos >> 16));
  succeed(r);
}

// 68h: the redirector flushes a remote file that has been written to.
void dos::commit(cpu_regs& r) {
  const uint32_t e = handle_sft(r.bx());
  if (!e) return fail(r, e_handle);
  const uint16_t info = m_.rd16(e + sft_devinfo);
  if ((info & info_remote) && !(info & info_clean)) {
    put_far(sda_field("cur_sft"), sft_seg, sft_off(e));
    cpu_regs c = r;
    c.es = sft_seg, c.edi = sft_off(e);
    cpu_regs out = redirect(0x07, c);
    if (out.cf()) return fail(r, out.al());
  }
  succeed(r);
}

// ---------------------------------------------------------------- extended attributes

// 5702h get attributes, 5703h get attribute names, 5704h set (MS-DOS 4.x):
// a remote file's request goes to the redirector as 112Dh with BL = AL, the
// caller's CX, DX, DS:SI, ES:DI = the SFT and the caller's buffer (its ES:DI)
// at SDA 2D9h. On success the caller gets the redirector's AX and otherwise
// its own frame. A local file has none, as a FAT disk answers.
void dos::ext_attr(cpu_regs& r) {
  const uint32_t e = handle_sft(r.bx());
  if (!e) return fail(r, e_handle);
  const uint8_t fn = r.al();
  if (m_.rd16(e + sft_devinfo) & info_remote) {
    put_far(sda_field("cur_sft"), sft_seg, sft_off(e));
    put_far(sda_field("ea_buffer"), r.es, r.di());
    cpu_regs c = r;
    c.ebx = (c.ebx & 0xFFFFFF00u) | fn;
    c.es = sft_seg, c.edi = sft_off(e);
    cpu_regs out = redirect(0x2D, c);
    if (out.cf()) return fail(r, out.ax());
    const uint32_t f = frame();
    r.set_ax(out.ax());
    r.set_bx(m_.rd16(f + frame_bx)), r.set_cx(m_.rd16(f + frame_cx)), r.set_dx(m_.rd16(f + frame_dx));
    r.set_si(m_.rd16(f + frame_si)), r.set_di(m_.rd16(f + frame_di));
    return succeed(r);
  }
  if (fn != 4) {  // the list of no attributes: the word 0, two bytes
    if (r.cx() >= 2) m_.wr16(lin(r.es, r.di()), 0);
    if (r.cx() != 1) r.set_cx(2);
  }
  succeed(r);
}

// ---------------------------------------------------------------- IOCTL

// 4409h (is the drive remote: DX bit 12) and 440Dh (generic IOCTL) on a
// drive, BL = 0 for the current one. A network drive's generic IOCTL goes to
// the redirector as 112Bh; the rig's local drives have no block device.
void dos::drive_ioctl(cpu_regs& r) {
  const int drive = r.bx() & 0xFF ? (r.bx() & 0xFF) - 1 : current_drive();
  if (!drive_valid(drive)) return fail(r, e_drive);
  if (r.al() == 0x09) {
    r.set_dx(drive_seen_remote(drive) ? 0x1000 : 0x0000);
    return succeed(r);
  }
  if (!(m_.rd16(cds(drive) + cds_flags) & cds_network)) return fail(r, e_function);
  cpu_regs out = redirect(0x2B, r);
  if (out.cf()) return fail(r, out.ax());
  r.set_ax(out.ax());
  succeed(r);
}

void dos::ioctl(cpu_regs& r) {
  if (r.al() == 0x09 || r.al() == 0x0D) return drive_ioctl(r);
  if (r.al() != 0x00 && r.al() != 0x02) return fail(r, e_function);
  const uint32_t e = handle_sft(r.bx());
  if (!e) return fail(r, e_handle);
  uint16_t info = m_.rd16(e + sft_devinfo);
  if (r.al() == 0x00) {
    r.set_dx(info);
    return succeed(r);
  }
  if (!(info & info_device) || (info & info_remote)) return fail(r, e_function);
  uint16_t doff = m_.rd16(e + sft_devptr), dseg = m_.rd16(e + sft_devptr + 2);
  if (!(m_.rd16(lin(dseg, doff) + dev_attr) & attr_ioctl)) return fail(r, e_function);
  device_request(dseg, doff, 22, 0x03, uint32_t(r.ds) << 16 | r.dx(), r.cx());
  uint32_t q = lin(dos_scratch_seg, 0);
  uint16_t st = m_.rd16(q + 3);
  if (st & st_error) return fail(r, uint8_t(19 + (st & 0xFF)));
  r.set_ax(m_.rd16(q + 0x12));
  succeed(r);
}

// ---------------------------------------------------------------- path calls

// 3Bh: the redirector checks the directory; DOS then stores the qualified
// name as the drive's current directory.
void dos::chdir(cpu_regs& r) {
  qualified q = qualify(r.ds, r.dx(), r);
  if (q.error) return fail(r, q.error);
  if (!q.remote || q.device || q.wild()) return fail(r, e_path);
  const uint32_t e = cds(q.drive);
  cpu_regs c = r;
  if (freedos()) {
    c.es = 0, c.edi = 0;
  } else {
    c.es = cds_seg, c.edi = uint16_t(e - lin(cds_seg, 0));
  }
  cpu_regs out = redirect(0x05, c);
  if (out.cf()) return fail(r, out.al(), chdir_codes);
  std::string name = q.name;
  const size_t bs = m_.rd16(e + cds_backslash);
  if (name.size() > bs + 1 && name.back() == '\\') name.pop_back();
  if (name.size() + 1 > cds_path_max) return fail(r, e_path);
  for (int i = 0; i < cds_path_max; ++i) m_.wr8(e + i, 0);
  m_.write(e, name.data(), name.size());
  succeed(r);
}

// The calls that would change a drive, by the name at DS:DX: make (39h)
// and remove (3Ah) directory (redirector 03h, 01h), delete (41h, 13h),
// rename (56h, 11h: the new name at ES:DI, qualified into the second
// filename buffer), create and create new (3Ch, 5Bh: 17h, the stack word
// the attribute in its low byte and 01h in its high byte for 5Bh) and set
// attributes (4301h, 0Eh: the stack word the attribute). This DOS has no
// file system of its own: a drive that is not redirected answers "access
// denied", as a write-protected one would end. A remote create that
// succeeds gets a handle and an SFT entry the redirector filled.
void dos::path_write(cpu_regs& r, uint8_t fn) {
  static constexpr std::initializer_list<uint8_t> codes = {3, 2, 5};
  std::optional<uint16_t> word;
  if (fn == 0x0E) word = r.cx();
  if (fn == 0x17) word = uint16_t((r.cx() & 0xFF) | (r.ah() == 0x5B ? 0x0100 : 0));
  std::string second;
  if (fn == 0x11) {
    qualified to = qualify(r.es, r.di(), r);
    if (to.error) return fail(r, to.error, codes);
    second = to.name;
  }
  qualified q = qualify(r.ds, r.dx(), r);
  if (q.error) return fail(r, q.error, codes);
  if (!q.remote || q.device) return fail(r, e_denied, codes);
  // MS-DOS deletes and renames by a template; FreeDOS refuses a wildcard in
  // every one of these calls with 3 (seen on the real kernel).
  if (q.wild() && (freedos() || (fn != 0x13 && fn != 0x11))) return fail(r, e_path, codes);
  if (fn == 0x11) {
    if (second.size() < 2 || second[0] != q.name[0]) return fail(r, 0x11);  // not the same device
    m_.write(sda_field("fn2"), second.c_str(), second.size() + 1);
  }
  cpu_regs c = r;
  if (freedos()) {
    c.es = 0, c.edi = 0;
  } else {
    c.es = cds_seg, c.edi = uint16_t(cds(q.drive) - lin(cds_seg, 0));
  }
  cpu_regs out = redirect(fn, c, word);
  if (out.cf()) return fail(r, out.al(), codes);
  // What a redirector made is not modelled further: the call just succeeds.
  if (fn == 0x17) r.set_ax(0);
  succeed(r);
}

// 4300h: attributes of a file or directory; the redirector's AX becomes the
// caller's CX.
void dos::getattr(cpu_regs& r) {
  if (r.al() == 0x01) return path_write(r, 0x0E);
  if (r.al() != 0x00) return fail(r, e_function);
  qualified q = qualify(r.ds, r.dx(), r);
  if (q.error) return fail(r, q.error);
  if (!q.remote || q.device) return fail(r, e_file);
  if (q.wild()) return fail(r, e_path);
  if (freedos() && q.name.size() == 3 && q.name[2] == '\\') {  // FreeDOS answers for the root itself
    r.set_cx(0x10);
    r.set_ax(0x10);
    return succeed(r);
  }
  m_.wr8(sda_field("srch_attr"), 0x16);
  cpu_regs c = r;
  if (freedos()) {
    c.es = 0, c.edi = 0;
  } else {
    c.es = cds_seg, c.edi = uint16_t(cds(q.drive) - lin(cds_seg, 0));
  }
  cpu_regs out = redirect(0x0F, c);
  if (out.cf()) return fail(r, out.al(), attr_codes);
  r.set_ax(out.ax());
  r.set_cx(out.ax());
  succeed(r);
}

// 36h: no name, no qualification; DOS zeroes AH and swaps BX and DX.
void dos::disk_free(cpu_regs& r) {
  const int drive = uint8_t(r.dx()) ? uint8_t(r.dx()) - 1 : current_drive();
  if (!drive_remote(drive)) return r.set_ax(0xFFFF);  // a local drive has no file system here
  const uint32_t e = cds(drive);
  put_far(sda_field("cur_cds"), cds_seg, uint16_t(e - lin(cds_seg, 0)));
  cpu_regs c = r;
  c.es = cds_seg, c.edi = uint16_t(e - lin(cds_seg, 0));
  cpu_regs out = redirect(0x0C, c);
  if (out.cf()) return r.set_ax(0xFFFF);
  r.set_ax(out.ax() & 0x00FF);
  r.set_bx(out.dx());
  r.set_cx(out.cx());
  r.set_dx(out.bx());
}

// ---------------------------------------------------------------- DOS 7

// The kernels with FAT32 calls: MS-DOS from 7.10, FreeDOS's FAT32 kernel
// (the rig's FreeDOS flavour reporting 7.x or later).
bool dos::fat32_kernel() const { return cfg_.major > 7 || (cfg_.major == 7 && (freedos() || cfg_.minor >= 10)); }

// 7303h: FAT32 free space of the drive DS:DX names ("D:\"), into the CX
// bytes at ES:DI. FreeDOS's FAT16 kernel has no such call (7300h, CF set).
// For a redirected drive the kernel asks 11A3h first (ES:DI the CDS; an
// answer is AX:BX total and CX:DX free, in units of SI bytes) and falls back
// to 110Ch; it builds the caller's structure itself.
void dos::fat32_free(cpu_regs& r) {
  if (!fat32_kernel()) {
    r.set_ax(0x7300);
    return m_.set_frame_cf(r, true);
  }
  const uint32_t out = lin(r.es, r.di());
  const std::string path = m_.read_str(lin(r.ds, r.dx()), 4);
  if (r.cx() < 0x2C) return fail(r, 0x18);  // bad request length
  const int drive = path.size() >= 2 && path[1] == ':' ? std::toupper(uint8_t(path[0])) - 'A' : current_drive();
  if (!drive_valid(drive)) return fail(r, e_drive);
  if (!drive_remote(drive)) return fail(r, e_drive);  // the rig's local drives have no file system
  const uint32_t e = cds(drive);
  put_far(sda_field("cur_cds"), cds_seg, uint16_t(e - lin(cds_seg, 0)));
  cpu_regs c = r;
  c.es = cds_seg, c.edi = uint16_t(e - lin(cds_seg, 0));
  uint32_t spc, bps, free_clusters, total_clusters;
  cpu_regs a = redirect(0xA3, c);
  if (!a.cf()) {
    spc = 1, bps = a.si();
    total_clusters = uint32_t(a.ax()) << 16 | a.bx();
    free_clusters = uint32_t(a.cx()) << 16 | a.dx();
  } else {
    a = redirect(0x0C, c);
    if (a.cf()) return fail(r, e_drive);
    spc = a.al(), bps = a.cx(), total_clusters = a.bx(), free_clusters = a.dx();
  }
  const uint32_t fields[8] = {
      spc,           bps,           free_clusters, total_clusters, free_clusters * spc, total_clusters * spc,
      free_clusters, total_clusters};
  m_.wr16(out, 0x24);
  m_.wr16(out + 2, 0);
  for (int i = 0; i < 8; ++i) m_.wr32(out + 4 + uint32_t(i) * 4, fields[i]);
  succeed(r);
}

// 71xxh: no long-name API (7100h, CF set), except that FreeDOS's FAT32
// kernel hands 7142h (64-bit seek; for every open file) and 71A6h (file
// information, for a redirected file) to the redirector as 1142h and 11A6h,
// with CF set and ES:DI the SFT entry; a call left failing is 7100h too.
void dos::long_name_call(cpu_regs& r) {
  auto unsupported = [&] {
    r.set_ax(0x7100);
    m_.set_frame_cf(r, true);
  };
  if (!freedos() || !fat32_kernel() || (r.al() != 0x42 && r.al() != 0xA6)) return unsupported();
  const uint32_t e = handle_sft(r.bx());
  if (!e) return fail(r, e_handle);
  const bool remote = m_.rd16(e + sft_devinfo) & 0x8000;
  if (r.al() == 0xA6 && !remote) return unsupported();
  put_far(sda_field("cur_sft"), sft_seg, sft_off(e));
  cpu_regs c = r;
  c.es = sft_seg, c.edi = sft_off(e);
  cpu_regs a = redirect(r.al(), c);
  if (a.cf()) return unsupported();
  r.set_ax(a.ax());
  succeed(r);
}

// 47h: the CDS text after the root's backslash, into DS:SI (64 bytes).
void dos::getcwd(cpu_regs& r) {
  const int drive = uint8_t(r.dx()) ? uint8_t(r.dx()) - 1 : current_drive();
  if (!drive_valid(drive)) return fail(r, e_drive);
  const uint32_t e = cds(drive);
  std::string path = m_.read_str(e, cds_path_max);
  size_t from = std::min<size_t>(m_.rd16(e + cds_backslash), path.size());
  if (from < path.size() && path[from] == '\\') ++from;
  std::string tail = path.substr(from).substr(0, 63);
  m_.write(lin(r.ds, r.si()), tail.c_str(), tail.size() + 1);
  r.set_ax(0x0100);
  succeed(r);
}

// 60h: the qualified name into ES:DI (128 bytes).
void dos::truename(cpu_regs& r) {
  qualified q = qualify(r.ds, r.si(), r);
  if (q.error) return fail(r, q.error);
  m_.write(lin(r.es, r.di()), q.name.c_str(), q.name.size() + 1);
  succeed(r);
}

}  // namespace rig
