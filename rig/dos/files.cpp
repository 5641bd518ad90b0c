// Handles and files: open (a device of the chain or a local file), close,
// and IOCTL on a handle.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "rig/dos/dos.h"
#include "rig/dos/layout.h"

namespace rig {

using namespace dosk;

void dos::open(cpu_regs& r) {
  auto fail = [&](uint8_t e) {
    r.set_ax(e);
    m_.set_frame_cf(r, true);
  };
  // Access 0 to 2, bit 3 reserved, sharing mode 0 to 4; bit 7 (no
  // inheritance) is free.
  if ((r.al() & 7) > 2 || (r.al() & 0x08) || ((r.al() >> 4) & 7) > 4) return fail(e_access);
  std::string path;
  for (uint16_t i = 0;; ++i) {
    if (i >= 128) return fail(e_path);  // no terminator within a path's length
    char c = char(m_.rd8(lin(r.ds, uint16_t(r.dx() + i))));
    if (!c) break;
    path += c;
  }
  const uint16_t psp = current_psp();
  jft_ref j = jft(psp);
  int handle = -1;
  for (uint16_t h = 0; h < j.size && handle < 0; ++h)
    if (m_.rd8(j.at + h) == 0xFF) handle = h;
  int slot = -1;
  for (int i = 0; i < sft_count() && slot < 0; ++i)
    if (m_.rd16(sft(i) + sft_ref) == 0) slot = i;
  if (handle < 0 || slot < 0) return fail(e_handles);

  uint16_t dseg = 0, doff = 0;
  std::string dev = device_part(path);
  bool is_dev = !dev.empty() && device_far(pad8(dev), &dseg, &doff);
  bool is_file = !is_dev && std::find(local_files_.begin(), local_files_.end(), upper(path)) != local_files_.end();
  if (!is_dev && !is_file) return fail(e_file);

  uint32_t e = sft(slot);
  for (int i = 0; i < sft_entry_size(); ++i) m_.wr8(e + i, 0);
  m_.wr16(e + sft_ref, 1);
  m_.wr16(e + sft_mode, r.al());
  m_.wr16(e + sft_owner, psp);
  if (is_dev) {
    uint16_t attr = m_.rd16(lin(dseg, doff) + dev_attr);
    m_.wr16(e + sft_devinfo, uint16_t(0x00C0 | (attr & 0x001F) | (attr & 0x6800)));
    m_.wr16(e + sft_devptr, doff), m_.wr16(e + sft_devptr + 2, dseg);
    m_.write(e + sft_name, (pad8(dev) + "   ").data(), 11);
  } else {
    m_.wr16(e + sft_devinfo, 0x0040 | 2);  // C:, not written since opened
    std::string base = device_part(path), ext;
    std::string up = upper(path);
    size_t slash = up.find_last_of("\\/:");
    std::string last = slash == std::string::npos ? up : up.substr(slash + 1);
    if (size_t dot = last.find('.'); dot != std::string::npos) ext = last.substr(dot + 1, 3);
    ext.resize(3, ' ');
    m_.write(e + sft_name, (pad8(base) + ext).data(), 11);
  }
  m_.wr8(j.at + uint32_t(handle), uint8_t(slot));
  m_.wr8(sda_field("open_mode"), r.al());
  m_.wr16(sda_field("cur_sft"), uint16_t(e & 0xF)), m_.wr16(sda_field("cur_sft") + 2, uint16_t(e >> 4));
  if (is_dev && (m_.rd16(lin(dseg, doff) + dev_attr) & attr_openclose)) device_request(dseg, doff, 13, 0x0D, 0, 0);
  r.set_ax(uint16_t(handle));
  m_.set_frame_cf(r, false);
}

uint8_t dos::close_handle(uint16_t psp, uint16_t handle) {
  jft_ref j = jft(psp);
  if (handle >= j.size) return e_handle;
  uint8_t idx = m_.rd8(j.at + handle);
  if (idx == 0xFF || idx >= sft_count()) return e_handle;
  m_.wr8(j.at + handle, 0xFF);
  uint32_t e = sft(idx);
  uint16_t ref = m_.rd16(e + sft_ref);
  if (ref) m_.wr16(e + sft_ref, uint16_t(ref - 1));
  m_.wr16(sda_field("cur_sft"), uint16_t(e & 0xF)), m_.wr16(sda_field("cur_sft") + 2, uint16_t(e >> 4));
  if (m_.rd16(e + sft_devinfo) & 0x80) {
    uint16_t doff = m_.rd16(e + sft_devptr), dseg = m_.rd16(e + sft_devptr + 2);
    if (m_.rd16(lin(dseg, doff) + dev_attr) & attr_openclose) device_request(dseg, doff, 13, 0x0E, 0, 0);
  }
  return 0;
}

void dos::close(cpu_regs& r) {
  uint8_t e = close_handle(current_psp(), r.bx());
  if (e) {
    r.set_ax(e);
    m_.set_frame_cf(r, true);
  } else {
    m_.set_frame_cf(r, false);
  }
}

void dos::ioctl(cpu_regs& r) {
  auto fail = [&](uint8_t e) {
    r.set_ax(e);
    m_.set_frame_cf(r, true);
  };
  if (r.al() != 0x00 && r.al() != 0x02) return fail(e_function);
  jft_ref j = jft(current_psp());
  if (r.bx() >= j.size) return fail(e_handle);
  uint8_t idx = m_.rd8(j.at + r.bx());
  if (idx == 0xFF || idx >= sft_count()) return fail(e_handle);
  uint32_t e = sft(idx);
  uint16_t info = m_.rd16(e + sft_devinfo);
  if (r.al() == 0x00) {
    r.set_dx(info);
    m_.set_frame_cf(r, false);
    return;
  }
  if (!(info & 0x80)) return fail(e_function);
  uint16_t doff = m_.rd16(e + sft_devptr), dseg = m_.rd16(e + sft_devptr + 2);
  if (!(m_.rd16(lin(dseg, doff) + dev_attr) & attr_ioctl)) return fail(e_function);
  device_request(dseg, doff, 22, 0x03, uint32_t(r.ds) << 16 | r.dx(), r.cx());
  uint32_t q = lin(dos_scratch_seg, 0);
  uint16_t st = m_.rd16(q + 3);
  if (st & st_error) return fail(uint8_t(19 + (st & 0xFF)));
  r.set_ax(m_.rd16(q + 0x12));
  m_.set_frame_cf(r, false);
}

}  // namespace rig
