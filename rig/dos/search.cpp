// Searches: find first and find next (4Eh, 4Fh) and the FCB searches (11h,
// 12h). For a network drive the redirector works in the SDA's own search
// block (21 bytes) and found entry (a 32-byte directory entry); DOS copies
// the block to and from the caller's DTA and builds the caller's result from
// the entry. Local drives have no file system in the rig: a search there
// finds nothing.
#include <algorithm>

#include "rig/dos/dos.h"
#include "rig/dos/layout.h"

namespace rig {

using namespace dosk;

namespace {
constexpr std::initializer_list<uint8_t> first_codes = {3, 2, 0x12};
constexpr std::initializer_list<uint8_t> next_codes = {0x12};
// Found entry (a directory entry)
constexpr uint16_t de_attr = 0x0B, de_time = 0x16, de_date = 0x18, de_size = 0x1C;
// Caller's DTA after a find
constexpr uint16_t dta_attr = 0x15, dta_time = 0x16, dta_date = 0x18, dta_size = 0x1A, dta_name = 0x1E;
// Where the FCB keeps the search block between 11h and 12h: its reserved
// fields from 0Ch on.
constexpr uint16_t fcb_search = 0x0C;
constexpr uint8_t label_only = 0x08;
}  // namespace

// The caller's result: the search block, then attribute, time, date, size
// and "NAME.EXT" built from the found entry.
void dos::found_to_dta(uint32_t dta) {
  const uint32_t block = sda_field("search"), found = sda_field("found");
  for (int i = 0; i < search_size; ++i) m_.wr8(dta + i, m_.rd8(block + i));
  m_.wr8(dta + dta_attr, m_.rd8(found + de_attr));
  m_.wr16(dta + dta_time, m_.rd16(found + de_time));
  m_.wr16(dta + dta_date, m_.rd16(found + de_date));
  m_.wr32(dta + dta_size, m_.rd32(found + de_size));
  std::string base, ext;
  for (int i = 0; i < 8; ++i) base += char(m_.rd8(found + i));
  for (int i = 8; i < 11; ++i) ext += char(m_.rd8(found + i));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  std::string name = ext.empty() ? base : base + "." + ext;
  for (int i = 0; i < 13; ++i) m_.wr8(dta + dta_name + i, i < int(name.size()) ? uint8_t(name[size_t(i)]) : 0);
}

void dos::find_first(cpu_regs& r) {
  qualified q = qualify(r.ds, r.dx(), r);
  if (q.error) return fail(r, q.error);
  if (!q.remote || q.device) return fail(r, e_file);
  const uint32_t dta_at = sda_field("dta"), block = sda_field("search");
  const uint32_t saved_dta = m_.rd32(dta_at);
  const uint32_t dta = m_.rd_far(dta_at);
  m_.wr8(sda_field("srch_attr"), uint8_t(r.cx()));
  if (freedos())
    for (int i = 0; i < search_size; ++i) m_.wr8(block + i, 0);
  put_far(dta_at, dos_data_seg, uint16_t(block - lin(dos_data_seg, 0)));
  const uint32_t e = cds(q.drive);
  cpu_regs c = r;
  c.es = cds_seg, c.edi = uint16_t(e - lin(cds_seg, 0));
  cpu_regs out = redirect(0x1B, c);
  m_.wr32(dta_at, saved_dta);
  if (out.cf()) return fail(r, out.al(), first_codes);
  found_to_dta(dta);
  succeed(r);
}

void dos::find_next(cpu_regs& r) {
  const uint32_t dta_at = sda_field("dta"), block = sda_field("search");
  const uint32_t dta = m_.rd_far(dta_at);
  if (!(m_.rd8(dta) & 0x80)) return fail(r, e_no_more);  // a local search: nothing more
  if (freedos() && m_.rd8(sda_field("srch_attr")) == label_only) return fail(r, e_no_more);
  const uint32_t saved_dta = m_.rd32(dta_at);
  for (int i = 0; i < search_size; ++i) m_.wr8(block + i, m_.rd8(dta + i));
  put_far(dta_at, dos_data_seg, uint16_t(block - lin(dos_data_seg, 0)));
  cpu_regs c = r;
  c.es = dos_data_seg, c.edi = uint16_t(block - lin(dos_data_seg, 0));
  cpu_regs out = redirect(0x1C, c);
  m_.wr32(dta_at, saved_dta);
  if (out.cf()) return fail(r, out.al(), next_codes);
  found_to_dta(dta);
  succeed(r);
}

// 11h / 12h with DS:DX = a normal or extended FCB; AL = 0 found, FFh not.
// The caller's DTA gets the drive number and the found entry (behind the
// extended header for an extended FCB).
// 0Fh: FCB open, a plain FCB at DS:DX (drive, 8 + 3 name). DOS qualifies the
// name as for an FCB search and opens it read/write: for a network drive an
// SFT entry (no handle) marked busy with sf_mode 8002h, the stack word 0002h
// and SDA open mode 2, then 1116h; a failure is AL = FFh, not retried read-
// only. A local file of the rig opens, read-only or not: DOS turns an FCB
// open of a read-only file to read. On success the FCB gets the SFT number
// (18h), record size 128 (0Eh), current block 0 (0Ch) and the size (10h).
void dos::fcb_open(cpu_regs& r) {
  const uint32_t fcb = lin(r.ds, r.dx());
  const uint8_t dnum = m_.rd8(fcb);
  const int drive = dnum ? dnum - 1 : current_drive();
  std::string base, ext;
  for (int i = 1; i < 9; ++i) base += char(m_.rd8(fcb + i));
  for (int i = 9; i < 12; ++i) ext += char(m_.rd8(fcb + i));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  std::string name = std::string(1, char('A' + (drive & 0x1F))) + ":" + base + (ext.empty() ? "" : "." + ext);
  auto refused = [&](uint16_t code) {
    last_error_ = code;
    r.set_al(0xFF);
  };
  const int slot = free_sft();
  if (slot < 0) return refused(e_handles);
  m_.write(lin(dos_scratch_seg, scratch_name), name.c_str(), name.size() + 1);
  qualified q = qualify(dos_scratch_seg, scratch_name, r);
  if (q.error) return refused(q.error);
  const uint32_t e = sft(slot);
  uint32_t size = 0;
  if (!q.remote || q.device) {
    bool found = !q.device && q.drive == 2 && std::any_of(local_files_.begin(), local_files_.end(), [&](auto& f) {
      return f.name == upper(q.name);
    });
    if (!found) return refused(e_file);
    for (int i = 0; i < sft_entry_size(); ++i) m_.wr8(e + i, 0);
    m_.wr16(e + sft_ref, 1);
    m_.wr16(e + sft_mode, 0x8000);  // turned to read, as for a read-only file
    m_.wr16(e + sft_devinfo, info_clean | 2);
  } else {
    if (q.wild()) return refused(e_file);
    if (freedos()) {
      for (int i = 0; i < sft_entry_size(); ++i) m_.wr8(e + i, 0);
    } else {
      m_.wr16(e + sft_ref, 0xFFFF);
    }
    m_.wr16(e + sft_mode, 0x8002);
    m_.wr16(e + sft_machine, 0);
    m_.wr16(e + sft_owner, current_psp());
    m_.wr8(sda_field("open_mode"), 0x02);
    put_far(sda_field("cur_sft"), sft_seg, sft_off(e));
    cpu_regs c = r;
    c.es = sft_seg, c.edi = sft_off(e);
    cpu_regs out = redirect(0x16, c, uint16_t(0x0002));
    if (out.cf()) {
      m_.wr16(e + sft_ref, 0);
      return refused(out.al());
    }
    m_.wr16(e + sft_ref, 1);
    size = m_.rd32(e + sft_size);
  }
  m_.wr16(fcb + 0x0C, 0);
  m_.wr16(fcb + 0x0E, 128);
  m_.wr32(fcb + 0x10, size);
  m_.wr8(fcb + 0x18, uint8_t(slot));
  r.set_al(0);
}

void dos::fcb_find(cpu_regs& r, bool next) {
  const uint32_t f = lin(r.ds, r.dx());
  const bool extended = m_.rd8(f) == 0xFF;
  const uint8_t attr = extended ? m_.rd8(f + 6) : 0;
  const uint32_t fcb = extended ? f + 7 : f;
  const uint32_t dta_at = sda_field("dta"), block = sda_field("search"), found = sda_field("found");
  const uint32_t dta = m_.rd_far(dta_at);
  auto none = [&] {
    last_error_ = e_no_more;
    r.set_al(0xFF);
  };
  const uint8_t dnum = m_.rd8(fcb);
  const int drive = dnum ? dnum - 1 : current_drive();
  cpu_regs out;
  const uint32_t saved_dta = m_.rd32(dta_at);
  if (!next) {
    // DOS turns the FCB's name into "D:NAME.EXT" and qualifies that.
    std::string base, ext;
    for (int i = 1; i < 9; ++i) base += char(m_.rd8(fcb + i));
    for (int i = 9; i < 12; ++i) ext += char(m_.rd8(fcb + i));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    std::string name = std::string(1, char('A' + (drive & 0x1F))) + ":" + base + (ext.empty() ? "" : "." + ext);
    m_.write(lin(dos_scratch_seg, scratch_name), name.c_str(), name.size() + 1);
    qualified q = qualify(dos_scratch_seg, scratch_name, r);
    if (q.error || !q.remote || q.device) return none();
    m_.wr8(sda_field("srch_attr"), attr);
    if (freedos())
      for (int i = 0; i < search_size; ++i) m_.wr8(block + i, 0);
    put_far(dta_at, dos_data_seg, uint16_t(block - lin(dos_data_seg, 0)));
    const uint32_t e = cds(q.drive);
    cpu_regs c = r;
    c.es = cds_seg, c.edi = uint16_t(e - lin(cds_seg, 0));
    out = redirect(0x1B, c);
  } else {
    if (!(m_.rd8(fcb + fcb_search) & 0x80)) return none();
    if (freedos() && m_.rd8(sda_field("srch_attr")) == label_only) return none();
    for (int i = 0; i < search_size; ++i) m_.wr8(block + i, m_.rd8(fcb + fcb_search + i));
    put_far(dta_at, dos_data_seg, uint16_t(block - lin(dos_data_seg, 0)));
    cpu_regs c = r;
    c.es = dos_data_seg, c.edi = uint16_t(block - lin(dos_data_seg, 0));
    out = redirect(0x1C, c);
  }
  m_.wr32(dta_at, saved_dta);
  if (out.cf()) return none();
  for (int i = 0; i < search_size; ++i) m_.wr8(fcb + fcb_search + i, m_.rd8(block + i));
  uint32_t d = dta;
  if (extended) {
    m_.wr8(d, 0xFF);
    for (int i = 1; i < 6; ++i) m_.wr8(d + i, 0);
    m_.wr8(d + 6, m_.rd8(found + de_attr));
    d += 7;
  }
  m_.wr8(d, uint8_t(drive + 1));
  for (int i = 0; i < entry_size; ++i) m_.wr8(d + 1 + i, m_.rd8(found + i));
  r.set_al(0);
}

}  // namespace rig
