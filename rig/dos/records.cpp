// The records a redirector works on and the device chain: List of Lists,
// CDS array, SFT table, SDA (both layouts), the NUL and CON devices, device
// look-up by name and DOS's device requests.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "rig/dos/dos.h"
#include "rig/dos/layout.h"

namespace rig {

using namespace dosk;

// Writes the whole set into guest memory. The calls to place_device come first because the List of
// Lists, the SFT's entry 0 and NUL's link all need CON's address.
void dos::build_records() {
  const uint32_t L = lol();
  // Devices: NUL heads the chain inside the List of Lists, CON follows.
  char_device& con = place_device(dos_code_seg, off_con, off_con_strat, off_con_intr, "CON", 0x8013);
  con_seg_ = con.seg, con_off_ = con.off;
  place_device(dos_data_seg, uint16_t(lol_off + lol_nul), off_nul_strat, off_nul_intr, "NUL", 0x8004);
  // place_device has just ended NUL's link with FFFF:FFFF, so the link to CON can only be set now.
  // CON keeps its own FFFF:FFFF and closes the chain.
  m_.wr16(L + lol_nul + dev_next, con_off_);
  m_.wr16(L + lol_nul + dev_next + 2, con_seg_);

  m_.wr16(L + lol_first_mcb, arena_seg);
  m_.wr32(L + lol_dpb, 0xFFFFFFFF);
  m_.wr16(L + lol_sft, 0), m_.wr16(L + lol_sft + 2, sft_seg);
  m_.wr16(L + lol_clock, 0xFFFF), m_.wr16(L + lol_clock + 2, 0xFFFF);
  m_.wr16(L + lol_con, con_off_), m_.wr16(L + lol_con + 2, con_seg_);
  m_.wr16(L + lol_max_sector, 512);
  m_.wr32(L + lol_buffers, 0xFFFFFFFF);
  m_.wr16(L + lol_cds, 0), m_.wr16(L + lol_cds + 2, cds_seg);
  m_.wr32(L + lol_fcbs, 0xFFFFFFFF);
  m_.wr8(L + lol_blockdevs, 3);  // A:, B:, C:
  m_.wr8(L + lol_lastdrive, uint8_t(lastdrive()));

  // CDS: "X:\" everywhere; the three drives that exist are physical.
  for (int d = 0; d < lastdrive(); ++d) {
    uint32_t e = cds(d);
    for (int i = 0; i < cds_size(); ++i) m_.wr8(e + i, 0);
    m_.wr8(e, uint8_t('A' + d)), m_.wr8(e + 1, ':'), m_.wr8(e + 2, '\\');
    // Indexes 0 to 2 get the flag; the rest get 0, which drive_valid refuses under either DOS.
    m_.wr16(e + cds_flags, d < 3 ? 0x4000 : 0);
    m_.wr32(e + cds_dpb, 0);
    m_.wr16(e + cds_cluster, 0xFFFF);
    // With offset 2 in "C:\", own_qualify takes "C:" as the root and finds an empty current
    // directory behind the backslash.
    m_.wr16(e + cds_backslash, 2);
  }

  // SFT: one table; entry 0 is CON, open for the shell's handles 0 to 2.
  const uint32_t T = lin(sft_seg, 0);
  for (uint32_t i = 0; i < sft_space; ++i) m_.wr8(T + i, 0);
  m_.wr32(T, 0xFFFFFFFF);
  m_.wr16(T + 4, cfg_.files);
  uint32_t s0 = sft(0);
  m_.wr16(s0 + sft_ref, 3);
  m_.wr16(s0 + sft_mode, 2);
  m_.wr16(s0 + sft_devinfo, 0x00D3);
  m_.wr16(s0 + sft_devptr, con_off_), m_.wr16(s0 + sft_devptr + 2, con_seg_);
  m_.write(s0 + sft_name, "CON        ", 11);

  // SDA
  for (uint32_t i = 0; i < sda_size(); ++i) m_.wr8(sda() + i, 0);
  m_.wr8(sda_field("cur_drive"), 2);  // C:
}

// Writes the device header and hooks its two entry points, but leaves the device out of the chain:
// linking is the caller's job. Both gates keep a pointer to the new element, so devices_ must not
// move its elements when it grows.
char_device& dos::place_device(uint16_t seg, uint16_t off, uint16_t strat, uint16_t intr, const std::string& name,
                               uint16_t attribute) {
  char_device& d = devices_.emplace_back();
  d.seg = seg, d.off = off, d.name = pad8(name), d.attribute = attribute;
  uint32_t h = lin(seg, off);
  m_.wr32(h + dev_next, 0xFFFFFFFF);
  m_.wr16(h + dev_attr, attribute);
  m_.wr16(h + dev_strat, strat);
  m_.wr16(h + dev_intr, intr);
  m_.write(h + dev_name, d.name.data(), 8);
  char_device* p = &d;
  m_.place_gate(
      seg, strat, gate_kind::retf,
      [p](cpu_regs& r) {
        // Strategy only remembers where the request lies; the interrupt gate below works on that
        // address, so strategy has to be called first.
        p->request = lin(r.es, r.bx());
        return gate_result::ret;
      },
      "strategy of " + name);
  m_.place_gate(
      seg, intr, gate_kind::retf,
      [p, this](cpu_regs&) {
        uint8_t cmd = m_.rd8(p->request + 2);
        p->commands.push_back(cmd);
        // A device's own answer handler decides the status if there is one. Otherwise commands 0Dh
        // and 0Eh succeed and the rest are reported as unknown.
        uint16_t st = p->answer ? p->answer(m_, p->request) : (cmd == 0x0D || cmd == 0x0E) ? st_done : st_unknown_cmd;
        m_.wr16(p->request + 3, st);
        return gate_result::ret;
      },
      "interrupt of " + name);
  return d;
}

// ---------------------------------------------------------------- records

uint16_t dos::sda_size() const { return dos4_layout() ? sda_size4 : sda_size3; }

// Empty both for a name not in the table and for a field this layout lacks; sda_field turns either
// case into an exception.
std::optional<uint16_t> dos::sda_offset(std::string_view name) const {
  for (const auto& f : sda_fields)
    if (f.name == name) {
      uint16_t o = dos4_layout() ? f.dos4 : f.dos3;
      if (o == absent) return std::nullopt;
      return o;
    }
  return std::nullopt;
}

uint32_t dos::sda_field(const char* name) const {
  auto o = sda_offset(name);
  if (!o) throw std::out_of_range(std::string("no SDA field ") + name + " in this DOS layout");
  return sda() + *o;
}

// No range check here: -1, which qualify uses for a drive that is no letter, would land before the
// array. drive_valid tests the range before it calls this.
uint32_t dos::cds(int drive) const { return lin(cds_seg, 0) + uint32_t(drive) * cds_size(); }
int dos::lastdrive() const { return cds_entries_; }
uint32_t dos::sft(int index) const { return lin(sft_seg, sft_hdr_size) + uint32_t(index) * sft_entry_size(); }
int dos::sft_count() const { return cfg_.files; }

std::vector<uint8_t> dos::snapshot_cds() const {
  std::vector<uint8_t> v(size_t(lastdrive()) * cds_size());
  m_.read(cds(0), v.data(), v.size());
  return v;
}

std::vector<uint8_t> dos::snapshot_sft() const {
  // sft(sft_count()) is one past the last entry, so the copy takes in the table header and every
  // entry.
  std::vector<uint8_t> v(sft(sft_count()) - lin(sft_seg, 0));
  m_.read(lin(sft_seg, 0), v.data(), v.size());
  return v;
}

std::vector<uint8_t> dos::snapshot_ivt() const {
  // 256 vectors of 4 bytes each, from linear address 0.
  std::vector<uint8_t> v(1024);
  m_.read(0, v.data(), v.size());
  return v;
}

// ---------------------------------------------------------------- devices

void dos::add_device(uint16_t seg, uint16_t off) {
  uint32_t nul = lol() + lol_nul;
  uint32_t h = lin(seg, off);
  // The new device takes over NUL's old link before NUL is pointed at it; the other way round the
  // rest of the chain would be lost. The newest device thus comes right behind NUL and hides an
  // older one of the same name.
  m_.wr16(h + dev_next, m_.rd16(nul + dev_next));
  m_.wr16(h + dev_next + 2, m_.rd16(nul + dev_next + 2));
  m_.wr16(nul + dev_next, off);
  m_.wr16(nul + dev_next + 2, seg);
}

// Walks the chain from NUL and compares character devices only. name8 must already be upper case
// and padded to 8 characters; seg and off stay untouched when nothing matches.
bool dos::device_far(const std::string& name8, uint16_t* seg, uint16_t* off) const {
  uint16_t s = dos_data_seg, o = uint16_t(lol_off + lol_nul);
  for (int n = 0; n < 256 && o != 0xFFFF; ++n) {  // a broken chain cannot hang the search
    uint32_t h = lin(s, o);
    if (m_.rd16(h + dev_attr) & attr_char) {
      std::string nm(8, ' ');
      m_.read(h + dev_name, nm.data(), 8);
      if (upper(nm) == name8) {
        *seg = s, *off = o;
        return true;
      }
    }
    o = m_.rd16(h + dev_next);
    s = m_.rd16(h + dev_next + 2);
  }
  return false;
}

uint32_t dos::find_device(const std::string& name) const {
  uint16_t s, o;
  return device_far(pad8(name), &s, &o) ? lin(s, o) : 0;
}

uint16_t dos::alloc_driver_space(uint16_t paras) {
  // Checked before anything changes, so a refused request leaves the space as it was. Space once
  // handed out is not taken back.
  if (paras > driver_end_seg - next_driver_seg_) throw std::runtime_error("driver space is used up");
  uint16_t s = next_driver_seg_;
  next_driver_seg_ = uint16_t(next_driver_seg_ + paras);
  return s;
}

char_device& dos::add_char_device(const std::string& name, uint16_t attribute) {
  uint16_t seg = alloc_driver_space(2);
  // Two paragraphs give 32 bytes: the 18-byte header, then the entry points at 16h and 1Bh. This
  // must precede add_device, since place_device resets the link to FFFF:FFFF and would cut off the
  // devices behind. Without attr_char, device_far would skip the device.
  char_device& d = place_device(seg, 0, 0x16, 0x1B, name, uint16_t(attribute | attr_char));
  add_device(seg, 0);
  return d;
}

void dos::add_local_file(const std::string& name, uint8_t attr) { local_files_.push_back({upper(name), attr}); }

bool dos::drive_seen_remote(int drive) const {
  if (drive < 0 || drive >= std::min(lastdrive(), 26)) return false;
  const uint32_t e = cds(drive);
  // Unlike drive_remote, this does not ask drive_valid, so the network bit is enough by itself.
  // Under msdos4() the bit is not consulted: the CDS must hold a non-null IFS pointer whose header
  // has the remote attribute.
  if (!msdos4()) return m_.rd16(e + cds_flags) & cds_network;
  const uint16_t off = m_.rd16(e + cds_ifs), seg = m_.rd16(e + cds_ifs + 2);
  return (off || seg) && (m_.rd16(lin(seg, off) + ifs_attr) & ifs_remote);
}

uint32_t dos::frame() const { return sda() + sda4_frame; }

void dos::write_frame(const cpu_regs& r) {
  const uint32_t f = frame();
  m_.wr16(f + frame_ax, r.ax()), m_.wr16(f + frame_bx, r.bx()), m_.wr16(f + frame_cx, r.cx());
  m_.wr16(f + frame_dx, r.dx()), m_.wr16(f + frame_si, r.si()), m_.wr16(f + frame_di, r.di());
  m_.wr16(f + frame_bp, uint16_t(r.ebp)), m_.wr16(f + frame_ds, r.ds), m_.wr16(f + frame_es, r.es);
  // The far pointer must name the same bytes as frame(), which were filled just above.
  put_far(sda_field("caller_frame"), dos_data_seg, uint16_t(sda_off + sda4_frame));
}

// Sends a request to a device the way DOS does: strategy with ES:BX = the
// request header in DOS's scratch area, then interrupt, on DOS's own stack.
void dos::device_request(uint16_t seg, uint16_t off, uint8_t length, uint8_t command, uint32_t transfer,
                         uint16_t count) {
  uint32_t q = lin(dos_scratch_seg, 0);
  for (int i = 0; i < 32; ++i) m_.wr8(q + i, 0);
  m_.wr8(q + 0, length);
  m_.wr8(q + 2, command);
  // Address and count lie at 0Eh to 13h, beyond a 13-byte request, and stay zero for one. The
  // address is a packed far pointer: 12340010h is stored as 0010h, then 1234h, meaning 1234:0010.
  if (length > 13) {
    m_.wr16(q + 0x0E, uint16_t(transfer & 0xFFFF)), m_.wr16(q + 0x10, uint16_t(transfer >> 16));
    m_.wr16(q + 0x12, count);
  }
  uint32_t h = lin(seg, off);
  // Both entry offsets are read before the first call, and each call starts with fresh registers.
  // The status is not returned; it stays in the scratch request at offset 3.
  for (uint16_t entry : {m_.rd16(h + dev_strat), m_.rd16(h + dev_intr)}) {
    cpu_regs c;
    c.ss = dos_data_seg;
    c.esp = dos_sp_;
    c.es = dos_scratch_seg;
    c.ebx = 0;
    c.ds = dos_data_seg;
    m_.call_far(seg, entry, c);
  }
}

}  // namespace rig
