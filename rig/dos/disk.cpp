// FAT disks on local drives: the drive parameter block, DOS's own reads of
// a disk's files (open, read, close through the SFT as for any local file),
// and the absolute reads INT 25h and INT 21h 7305h.
#include <algorithm>

#include "rig/disk/fat_disk.h"
#include "rig/dos/dos.h"
#include "rig/dos/layout.h"

namespace rig {

using namespace dosk;

namespace {
constexpr uint16_t dpb_paras = 3;
}

void dos::add_disk(int drive, fat_disk& d) {
  if (drive < 0 || drive >= 3) throw std::invalid_argument("a disk goes on A:, B: or C:");
  uint16_t seg = alloc_driver_space(uint16_t(fat_disk::paras_needed + dpb_paras));
  d.place_driver(m_, seg);
  add_device(seg, 0);
  const fat_geometry& g = d.geometry();
  // The DPB: the DOS 4 layout has a word for the FAT's sectors where the
  // DOS 3 layout has a byte, so the fields behind it lie one byte further.
  const uint32_t p = lin(uint16_t(seg + fat_disk::paras_needed), 0);
  const uint32_t k = dos4_layout() ? 1 : 0;
  for (uint32_t i = 0; i < dpb_paras * 16u; ++i) m_.wr8(p + i, 0);
  uint8_t shift = 0;
  while ((1u << shift) < g.sectors_per_cluster) ++shift;
  m_.wr8(p + 0x00, uint8_t(drive));
  m_.wr8(p + 0x01, 0);  // unit of the driver
  m_.wr16(p + 0x02, g.bytes_per_sector);
  m_.wr8(p + 0x04, uint8_t(g.sectors_per_cluster - 1));
  m_.wr8(p + 0x05, shift);
  m_.wr16(p + 0x06, g.reserved);
  m_.wr8(p + 0x08, g.fats);
  m_.wr16(p + 0x09, g.root_entries);
  m_.wr16(p + 0x0B, uint16_t(std::min<uint32_t>(g.data_sector, 0xFFFF)));
  m_.wr16(p + 0x0D, uint16_t(std::min<uint32_t>(g.clusters + 1, 0xFFFF)));
  if (k)
    m_.wr16(p + 0x0F, uint16_t(std::min<uint32_t>(g.fat_sectors, 0xFFFF)));
  else
    m_.wr8(p + 0x0F, uint8_t(std::min<uint32_t>(g.fat_sectors, 0xFF)));
  m_.wr16(p + 0x10 + k, uint16_t(std::min<uint32_t>(g.root_sector, 0xFFFF)));
  m_.wr16(p + 0x12 + k, 0), m_.wr16(p + 0x14 + k, seg);
  m_.wr8(p + 0x16 + k, g.media);
  m_.wr8(p + 0x17 + k, 0);  // accessed
  m_.wr32(p + 0x18 + k, 0xFFFFFFFF);
  // Last in the List of Lists chain.
  uint32_t link = lol() + lol_dpb;
  for (const disk_slot& s : disks_) link = s.dpb + 0x18 + k;
  m_.wr16(link, 0), m_.wr16(link + 2, uint16_t(seg + fat_disk::paras_needed));
  const uint32_t e = cds(drive);
  m_.wr16(e + cds_dpb, 0), m_.wr16(e + cds_dpb + 2, uint16_t(seg + fat_disk::paras_needed));
  m_.wr16(e + cds_flags, cds_physical);
  disks_.push_back({drive, &d, p});
}

fat_disk* dos::disk_of(int drive) const {
  for (const disk_slot& s : disks_)
    if (s.drive == drive) return s.disk;
  return nullptr;
}

uint32_t dos::dpb_of(int drive) const {
  for (const disk_slot& s : disks_)
    if (s.drive == drive) return s.dpb;
  return 0;
}

bool dos::open_disk_file(cpu_regs& r, const qualified& q, uint8_t mode, int handle, int slot) {
  fat_disk* d = disk_of(q.drive);
  if (!d || q.device || q.name.size() < 3) return false;
  std::optional<fat_entry> f = d->lookup(q.name.substr(3));
  if (!f || (f->attr & 0x10)) return false;
  // The rig's disks are read, never written.
  if ((mode & 7) != 0) {
    fail(r, e_denied);
    return true;
  }
  const uint16_t psp = current_psp();
  const jft_ref j = jft(psp);
  const uint32_t e = sft(slot);
  for (int i = 0; i < sft_entry_size(); ++i) m_.wr8(e + i, 0);
  m_.wr16(e + sft_ref, 1);
  m_.wr16(e + sft_mode, mode);
  m_.wr8(e + sft_attr, f->attr);
  m_.wr16(e + sft_devinfo, uint16_t(info_clean | q.drive));
  m_.wr16(e + 0x0B, uint16_t(f->cluster));  // first cluster
  m_.wr32(e + sft_size, f->size);
  m_.wr32(e + sft_pos, 0);
  m_.wr16(e + sft_owner, psp);
  std::string shown = f->name, base = shown, ext;
  if (size_t dot = shown.find('.'); dot != std::string::npos) base = shown.substr(0, dot), ext = shown.substr(dot + 1);
  base.resize(8, ' '), ext.resize(3, ' ');
  m_.write(e + sft_name, (base + ext).data(), 11);
  m_.wr8(j.at + uint32_t(handle), uint8_t(slot));
  m_.wr8(sda_field("open_mode"), mode);
  put_far(sda_field("cur_sft"), sft_seg, sft_off(e));
  disk_files_[slot] = d->read(*f);
  if (r.ah() == 0x6C) r.set_cx(1);
  r.set_ax(uint16_t(handle));
  succeed(r);
  return true;
}

void dos::read_disk_file(cpu_regs& r, uint32_t e) {
  const int slot = int((e - sft(0)) / sft_entry_size());
  const std::vector<uint8_t>& data = disk_files_[slot];
  uint16_t count = r.cx();
  if (uint32_t(r.dx()) + count > 0x10000) count = uint16_t(0x10000 - r.dx());
  const uint32_t pos = m_.rd32(e + sft_pos);
  const uint32_t n = pos >= data.size() ? 0 : std::min<uint32_t>(count, uint32_t(data.size() - pos));
  if (n) m_.write(lin(r.ds, r.dx()), data.data() + pos, n);
  m_.wr32(e + sft_pos, pos + n);
  r.set_ax(uint16_t(n));
  succeed(r);
}

uint16_t dos::abs_read(int drive, uint32_t start, uint16_t count, uint32_t buf, bool ext) {
  fat_disk* d = disk_of(drive);
  disk_read_log.push_back({drive, start, count, ext});
  if (uint64_t(start) + count > d->sectors()) return 0x8108;
  m_.write(buf, d->sector(start), size_t(count) * d->geometry().bytes_per_sector);
  return 0x0100;
}

// 7305h, CX = FFFFh, DL = drive (1 = A, 0 = the current one), SI = 0 (read),
// DS:BX = the packet: sector (32 bits), count, buffer.
void dos::ext_abs_read(cpu_regs& r) {
  int drive = uint8_t(r.dx()) ? uint8_t(r.dx()) - 1 : current_drive();
  if (r.cx() != 0xFFFF || (r.si() & 1)) return fail(r, e_function);
  if (!disk_of(drive)) return fail(r, e_drive);
  uint32_t pk = lin(r.ds, r.bx());
  uint16_t st = abs_read(drive, m_.rd32(pk), m_.rd16(pk + 4), m_.rd_far(pk + 6), true);
  if (st & st_error) return fail(r, uint16_t(st & 0xFF));
  succeed(r);
}

}  // namespace rig
