// The sector reader, the volume mount with its media check and the data-track
// pass, and the path table: through start-up and the driver's request log,
// and by calling the routines of the resident copy directly where no
// multiplex call shows them; all on both backends.
#include "volume/volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "rig/images/builder.h"
#include "rig/images/fixtures.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;
using rig::iso_options;

// A disc of several tracks: data tracks backed by images, audio tracks by
// their length only.
class track_list_disc final : public rig::disc {
 public:
  track_list_disc& data(uint32_t start, std::vector<uint8_t> image) {
    add(true, start, uint32_t(image.size() / 2048));
    images_.push_back(std::move(image));
    return *this;
  }
  track_list_disc& audio(uint32_t start, uint32_t length) {
    add(false, start, length);
    images_.emplace_back();
    return *this;
  }
  const std::vector<rig::track>& tracks() const override { return tracks_; }
  bool read(uint32_t n, uint8_t* out) const override {
    for (size_t i = 0; i < tracks_.size(); ++i) {
      const rig::track& t = tracks_[i];
      if (!t.data || n < t.start || n - t.start >= t.length) continue;
      std::memcpy(out, images_[i].data() + size_t(n - t.start) * 2048, 2048);
      return true;
    }
    return false;
  }

 private:
  void add(bool data, uint32_t start, uint32_t length) {
    rig::track t;
    t.number = uint8_t(tracks_.size() + 1);
    t.data = data, t.start = start, t.length = length;
    tracks_.push_back(t);
  }
  std::vector<rig::track> tracks_;
  std::vector<std::vector<uint8_t>> images_;
};

constexpr uint32_t at_10_00_00 = 44850;  // logical sector of 10:00:00
constexpr uint32_t at_20_00_00 = 89850;

std::vector<uint8_t> labelled(const std::string& label, iso_options o = {}) {
  o.volume_id = label;
  return rig::build_iso(iso_node::directory("", {iso_node::file("A.TXT", "a"), iso_node::directory("DOCS")}), o).bytes;
}

std::shared_ptr<rig::disc> iso_disc(const std::string& label, iso_options o = {}) {
  return rig::make_iso_disc(labelled(label, o));
}

std::string root_name(const drive_rec& d) { return std::string(d.root.name, 11); }

uint32_t le32_at(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// IOCTL input requests in the log with this control code.
size_t ioctls(const rig::cdrom_driver& drv, uint8_t code) {
  size_t n = 0;
  for (const auto& q : drv.log) n += q.command == cmd_ioctl_input && q.ioctl_code == code;
  return n;
}

// READ LONG requests in the log, as (unit, first sector, count).
struct read_req {
  uint8_t unit;
  uint32_t start;
  uint16_t count;
  bool operator==(const read_req&) const = default;
};
std::vector<read_req> reads(const rig::cdrom_driver& drv, size_t from = 0) {
  std::vector<read_req> out;
  for (size_t i = from; i < drv.log.size(); ++i)
    if (drv.log[i].command == cmd_read_long) out.push_back({drv.log[i].unit, drv.log[i].start, drv.log[i].count});
  return out;
}

class Volume : public on_both {};
VTX_ON_BOTH(Volume);

// ---------------------------------------------------------------- mount at start-up

TEST_P(Volume, MountRecognisesIsoAndHighSierra) {
  rig::temp_dir tmp;
  std::vector<rig::tree_entry> tree = {{"README.TXT", "hello\n"}, {"DOCS/", ""}, {"DOCS/NOTE.TXT", "n\n"}};
  struct format_case {
    const char* what;
    std::vector<uint8_t> image;
    uint16_t vol_format;
    uint8_t flags_offset;
    std::string name;  // the 11 bytes of root.name
  };
  auto slurp = [](const std::string& path) {
    std::vector<uint8_t> b;
    FILE* f = std::fopen(path.c_str(), "rb");
    for (int c; f && (c = std::fgetc(f)) != EOF;) b.push_back(uint8_t(c));
    if (f) std::fclose(f);
    return b;
  };
  iso_options hs;
  hs.format = rig::iso_format::high_sierra;
  hs.block_size_field = 2048;
  iso_options dated;
  dated.volume_date = {1994, 7, 15, 13, 45, 30, 0};
  const format_case cases[] = {
      {"xorriso", slurp(rig::make_xorriso_iso(tmp, "x.iso", tree, "XORRISO_VOLUME")), 1, 25,
       std::string("XORRISO_VO\0", 11)},
      {"genisoimage", slurp(rig::make_genisoimage_iso(tmp, "g.iso", tree, "GENISO")), 1, 25,
       std::string("GENISO    \0", 11)},
      {"builder", labelled("SHORT", dated), 1, 25, std::string("SHORT     \0", 11)},
      {"high sierra", labelled("IGNORED", hs), 2, 24, "ROOT-CDROM "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::pc p(config());
    auto& drv = p.add_cdrom("MSCD001", 1);
    drv.unit(0).insert(rig::make_iso_disc(c.image));
    ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
    drive_rec d = drive(p, 0);
    EXPECT_EQ(d.vol_format, c.vol_format);
    EXPECT_EQ(d.fmt_flags, c.flags_offset);
    EXPECT_EQ(d.sector_size, 2048);
    EXPECT_EQ(d.root.attr, 0x10);
    EXPECT_EQ(root_name(d), c.name);
    EXPECT_EQ(d.base_sector, 0u);
    // The root record: at 156 of an ISO 9660 descriptor, 180 of a High Sierra one.
    size_t rec = 16 * 2048 + (c.vol_format == 1 ? 156 : 180);
    EXPECT_EQ(d.root.extent, le32_at(c.image, rec + 2));
    EXPECT_EQ(d.root.size, le32_at(c.image, rec + 10));
    EXPECT_EQ(d.root.parent_extent, d.root.extent);
    EXPECT_EQ(d.root.dir_no, 1);
    // The descriptor is read once, from logical sector 16, in one-sector requests.
    EXPECT_EQ(reads(drv), (std::vector<read_req>{{0, 16, 1}}));
  }
}

TEST_P(Volume, RootDateAndTimeComeFromTheRootRecord) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  auto img = labelled("DATED");
  // Recording date of the root record: 1994-07-15 13:45:30.
  const uint8_t when[7] = {94, 7, 15, 13, 45, 30, 0};
  std::memcpy(img.data() + 16 * 2048 + 156 + 18, when, 7);
  drv.unit(0).insert(rig::make_iso_disc(img));
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  drive_rec d = drive(p, 0);
  EXPECT_EQ(d.root.date, 0x1CEF);
  EXPECT_EQ(d.root.time, 0x6DAF);
}

// Discs that give no volume: the drive stays claimed with an unrecognised
// root, and nothing is taken from a buffer the driver did not fill.
TEST_P(Volume, UnrecognisedVolumes) {
  iso_options zero_block;
  zero_block.block_size_field = 0;
  auto twelve_audio = std::make_shared<track_list_disc>();
  for (uint32_t t = 0; t < 12; ++t) twelve_audio->audio(t * 1000, 1000);
  auto not_cd = labelled("X");
  std::memcpy(not_cd.data() + 16 * 2048 + 1, "XX001", 5);
  struct bad_case {
    const char* what;
    std::shared_ptr<rig::disc> disc;
    bool fail_sector_16;
  };
  const bad_case cases[] = {
      {"audio disc", twelve_audio, false},
      {"block size 0", iso_disc("ZERO", zero_block), false},
      {"no identifier", rig::make_iso_disc(not_cd), false},
      {"descriptor cannot be read", iso_disc("UNREAD"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::pc p(config());
    auto& drv = p.add_cdrom("MSCD001", 1);
    drv.unit(0).insert(c.disc);
    if (c.fail_sector_16)
      drv.faults.push_back(
          {[](const rig::cd_request& q) { return q.command == cmd_read_long && q.start == 16; }, 0x08, -1});
    ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
    drive_rec d = drive(p, 0);
    EXPECT_EQ(d.vol_format, 0);
    EXPECT_EQ(d.root.attr, 0);
    EXPECT_EQ(root_name(d), "ROOT-CDROM ");
    EXPECT_EQ(d.sector_size, 0);  // never taken from a bad descriptor
    EXPECT_EQ(d.base_sector, 0u);
    EXPECT_EQ(d.root.dir_no, 1);
  }
}

TEST_P(Volume, NoDiscMountsNothing) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  drive_rec d = drive(p, 0);
  EXPECT_EQ(d.root.attr, 0);
  EXPECT_EQ(d.root.name[0], 0);  // left as start-up made it
  EXPECT_EQ(ioctls(drv, ioc_dev_status), 1u);
  EXPECT_EQ(ioctls(drv, ioc_media_changed), 0u);
  EXPECT_EQ(ioctls(drv, ioc_disc_info), 0u);
  EXPECT_EQ(drv.reads(), 0u);
}

// /D:MSCD001 with two units: each unit mounted at start-up from its own disc.
TEST_P(Volume, StartUpMountsEveryUnitOfADriver) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 2);
  drv.unit(0).insert(iso_disc("FIRST"));
  drv.unit(1).insert(iso_disc("SECOND"));
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  EXPECT_EQ(root_name(drive(p, 0)).substr(0, 6), "FIRST ");
  EXPECT_EQ(root_name(drive(p, 1)).substr(0, 6), "SECOND");
  EXPECT_EQ(drive(p, 1).vol_format, 1);
  EXPECT_EQ(reads(drv), (std::vector<read_req>{{0, 16, 1}, {1, 16, 1}}));
}

// ---------------------------------------------------------------- several tracks

TEST_P(Volume, OneDataTrackAndNineAudioTracks) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  auto disc = std::make_shared<track_list_disc>();
  auto img = labelled("MIXED");
  uint32_t next = uint32_t(img.size() / 2048);
  disc->data(0, img);
  for (int t = 0; t < 9; ++t) disc->audio(next + uint32_t(t) * 500, 500);
  drv.unit(0).insert(disc);
  ASSERT_EQ(p.run("/D:MSCD001 /N:2").exit_code, 0);
  EXPECT_EQ(drive(p, 0).vol_format, 1);
  EXPECT_EQ(drive(p, 0).base_sector, 0u);
  EXPECT_EQ(drive(p, 1).base_sector, 0u);
  EXPECT_EQ(ioctls(drv, ioc_disc_info), 1u);
  EXPECT_EQ(ioctls(drv, ioc_track_info), 10u);
}

// Three data tracks and two letters on the one unit: each letter gets a
// track, the third track none; the letter mounted reads its own track.
TEST_P(Volume, DataTracksGoToTheLettersOfTheirUnit) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  auto disc = std::make_shared<track_list_disc>();
  disc->data(0, labelled("TRACK_ONE")).data(at_10_00_00, labelled("TRACK_TWO")).data(at_20_00_00, labelled("THREE"));
  drv.unit(0).insert(disc);
  auto run = p.run("/D:MSCD001 /N:2");
  ASSERT_EQ(run.exit_code, 0);
  drive_rec d0 = drive(p, 0), d1 = drive(p, 1);
  EXPECT_EQ(d0.base_sector, 0u);
  EXPECT_EQ(d1.base_sector, at_10_00_00);
  EXPECT_EQ(root_name(d0).substr(0, 9), "TRACK_ONE");
  EXPECT_EQ(d1.remount, 1) << "its track changed: mounted at its next media check";
  EXPECT_EQ(d1.root.attr, 0) << "not mounted at start-up";
  // Only the two claimed records stay resident: the third data track has no
  // record to go to. (The native build keeps its whole data section.)
  if (GetParam() == rig::backend::cpu) {
    EXPECT_EQ(run.kept_paras, (p.sym("drive_table") - rig::lin(run.psp, 0) + 2 * sizeof(drive_rec)) / 16 + 1);
  }
}

// Two units, each with a disc whose data track lies elsewhere: a mount of
// one unit never hands its tracks to the other unit's letter, and each
// letter's descriptor is read from its own track.
TEST_P(Volume, TracksStayOnTheirUnit) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 2);
  auto a = std::make_shared<track_list_disc>();
  a->data(0, labelled("UNIT_ZERO")).data(at_20_00_00, labelled("ZERO_TWO"));
  auto b = std::make_shared<track_list_disc>();
  b->audio(0, 3000).data(at_10_00_00, labelled("UNIT_ONE"));
  drv.unit(0).insert(a);
  drv.unit(1).insert(b);
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  drive_rec d0 = drive(p, 0), d1 = drive(p, 1);
  EXPECT_EQ(d0.base_sector, 0u);
  EXPECT_EQ(d1.base_sector, at_10_00_00);
  EXPECT_EQ(root_name(d0).substr(0, 9), "UNIT_ZERO");
  EXPECT_EQ(root_name(d1).substr(0, 8), "UNIT_ONE");
  EXPECT_EQ(d1.vol_format, 1);
  EXPECT_EQ(reads(drv), (std::vector<read_req>{{0, 16, 1}, {1, at_10_00_00 + 16, 1}}));
  EXPECT_EQ(d0.remount, 0);
  EXPECT_EQ(d1.remount, 0);
}

// ---------------------------------------------------------------- the routines themselves

// The 11-byte blank-padded pattern of a name, as path resolution hands it on.
std::string pattern(std::string name) {
  name.resize(11, ' ');
  return name;
}

// A PC with the program resident: D: and E: on unit 0 of MSCD001. Each call
// runs a routine of the resident copy with drive_table[k] current (the real
// VANTORIX.COM code on the CPU backend, the native build on the other).
struct installed {
  static rig::pc_config on(backend be) {
    rig::pc_config c;
    c.be = be;
    return c;
  }
  rig::pc p;
  rig::cdrom_driver& drv;
  installed(backend be, std::shared_ptr<rig::disc> disc, const char* args = "/D:MSCD001 /N:2")
      : p(on(be)), drv(p.add_cdrom("MSCD001", 1)) {
    if (disc) drv.unit(0).insert(disc);
    EXPECT_EQ(p.run(args).exit_code, 0);
    drv.log.clear();
  }
  uint32_t call(uint16_t k, const char* routine, std::vector<uint32_t> args = {}) {
    p.mach().wr16(p.sym("cur_drive"), k);
    return p.call_routine(routine, std::move(args));
  }
  uint32_t scratch() const { return rig::lin(p.home(), p.scratch_offset()); }

  uint16_t read_sector(uint16_t k, uint32_t sector, uint32_t base) {
    return uint16_t(call(k, "read_sector", {sector, base}));
  }
  void sector_cache_clear(uint16_t k) { call(k, "sector_cache_clear"); }
  uint16_t mount_volume(uint16_t k, uint16_t force) { return uint16_t(call(k, "mount_volume", {force})); }
  uint32_t msf_to_lba(uint8_t frame, uint8_t second, uint8_t minute) {
    const uint8_t msf[3] = {frame, second, minute};
    p.mach().write(scratch(), msf, sizeof msf);
    return call(0, "msf_to_lba", {p.scratch_offset()});
  }
  uint32_t pt_lookup(uint16_t k, const std::string& name, uint16_t parent) {
    std::string pat = pattern(name);
    p.mach().write(scratch(), pat.data(), 11);
    return call(k, "pt_lookup", {p.scratch_offset(), parent});
  }
  uint8_t pt_open(uint16_t k) { return uint8_t(call(k, "pt_open", {0})); }
  uint8_t pt_next(uint16_t k) { return uint8_t(call(k, "pt_next")); }

  std::vector<uint8_t> sector_buf() {
    std::vector<uint8_t> b(cd_sector + 4);
    p.mach().read(p.sym("sector_buf"), b.data(), b.size());
    return b;
  }
  pt_record pt_rec() const { return p.read<pt_record>("pt_rec"); }
  // sector_ptr holds sector_buf's address: an offset in the copy's segment
  // in the DOS build, a host address in the native one.
  bool sector_ptr_at_sector_buf() const {
    if (p.which() == backend::cpu) return p.read<uint32_t>("sector_ptr") == p.sym("sector_buf") - rig::lin(p.home(), 0);
    return p.read<uintptr_t>("sector_ptr") == reinterpret_cast<uintptr_t>(::sector_buf);
  }
  // INT 2Fh AX=1508h: count sectors from first on drive_table[k]'s letter
  // into the caller's buffer.
  cpu_regs absolute_read(uint16_t k, uint32_t first, uint16_t count) {
    cpu_regs in;
    in.set_ax(0x1508);
    in.es = p.kernel().caller_seg();
    in.set_bx(uint16_t(p.kernel().caller_buffer() - rig::lin(in.es, 0)));
    in.set_cx(drive(p, k).drive_no);
    in.set_dx(count);
    in.set_si(uint16_t(first >> 16));
    in.set_di(uint16_t(first));
    return p.int2f(in);
  }
};

std::shared_ptr<rig::disc> big_disc(const std::string& label) {
  iso_options o;
  o.min_sectors = 1100;
  auto img = labelled(label, o);
  for (uint32_t s = 17; s < 1100; ++s) img[size_t(s) * 2048 + 7] = uint8_t(s);  // mark each sector
  return rig::make_iso_disc(img);
}

class VolumeSectorReader : public on_both {};
VTX_ON_BOTH(VolumeSectorReader);

TEST_P(VolumeSectorReader, CacheKeyedBySectorAndDrive) {
  installed pc(GetParam(), big_disc("CACHE"));
  pc.sector_cache_clear(0);
  EXPECT_EQ(pc.read_sector(0, 16, 0) & status_error, 0);
  EXPECT_EQ(pc.read_sector(0, 16, 0), 0);
  EXPECT_TRUE(pc.sector_ptr_at_sector_buf());
  EXPECT_EQ(pc.drv.reads(), 1u) << "the same sector again is served from the cache";
  pc.read_sector(1, 16, 0);  // the same unit and base, another drive
  EXPECT_EQ(pc.drv.reads(), 2u);
  // The base is added; the absolute sector is the key.
  pc.read_sector(1, 16, 1000);
  EXPECT_EQ(pc.drv.log.back().start, 1016u);
  EXPECT_EQ(pc.sector_buf()[7], uint8_t(1016));
  pc.read_sector(1, 1016, 0);
  EXPECT_EQ(pc.drv.reads(), 3u);
  // Whole sectors into the caller's buffer leave sector_buf and its cache alone.
  std::vector<uint8_t> before = pc.sector_buf();
  cpu_regs r = pc.absolute_read(1, 20, 3);
  EXPECT_FALSE(r.cf());
  EXPECT_EQ(pc.drv.log.back().count, 3u);
  EXPECT_EQ(pc.drv.log.back().start, 20u);
  EXPECT_EQ(pc.p.mach().rd8(pc.p.kernel().caller_buffer() + 2 * 2048 + 7), 22) << "the third sector read";
  EXPECT_EQ(pc.sector_buf(), before);
  pc.read_sector(1, 1016, 0);
  EXPECT_EQ(pc.drv.reads(), 4u);
  std::vector<uint8_t> buf = pc.sector_buf();
  for (int i = 2048; i < 2052; ++i) EXPECT_EQ(buf[i], 0) << i;
}

TEST_P(VolumeSectorReader, RetriesOnceAndReportsTheDriverError) {
  installed pc(GetParam(), big_disc("RETRY"));
  auto fail_sector = [&](uint32_t s, int times) {
    pc.drv.faults.push_back(
        {[s](const rig::cd_request& q) { return q.command == cmd_read_long && q.start == s; }, 0x0B, times});
  };
  fail_sector(30, 1);
  EXPECT_EQ(pc.read_sector(0, 30, 0) & status_error, 0) << "the second try succeeds";
  EXPECT_EQ(pc.sector_buf()[7], 30);
  EXPECT_EQ(pc.drv.reads(), 2u);
  pc.read_sector(0, 30, 0);
  EXPECT_EQ(pc.drv.reads(), 2u) << "and the sector is cached";

  fail_sector(40, 2);
  uint16_t st = pc.read_sector(0, 40, 0);
  EXPECT_TRUE(st & status_error);
  EXPECT_EQ(st & 0xFF, 0x0B);
  EXPECT_EQ(driver_error(st), 19 + 0x0B);
  EXPECT_EQ(pc.drv.reads(), 4u);
  // Neither the failed sector nor the one before is taken as cached now.
  pc.read_sector(0, 40, 0);
  EXPECT_EQ(pc.drv.reads(), 5u);
  EXPECT_EQ(pc.sector_buf()[7], 40);
  fail_sector(50, 2);
  pc.read_sector(0, 50, 0);
  pc.read_sector(0, 40, 0);
  EXPECT_EQ(pc.drv.reads(), 8u) << "after a failed read the buffer holds no sector";
  std::vector<uint8_t> buf = pc.sector_buf();
  for (int i = 2048; i < 2052; ++i) EXPECT_EQ(buf[i], 0) << i;
}

TEST_P(VolumeSectorReader, EmptyCacheMatchesNoSector) {
  installed pc(GetParam(), big_disc("EDGE"));
  pc.sector_cache_clear(0);
  EXPECT_TRUE(pc.read_sector(0, 0xFFFFFFFFu, 0) & status_error) << "a sector beyond the disc is asked for, not cached";
  EXPECT_EQ(pc.drv.reads(), 2u);
}

// /M:3: sector_buf and two spares. Each step reads one sector (drive 0
// unless a drive is given) and says whether the driver is asked; the data in
// sector_buf must be that sector's (big_disc marks byte 7 with the number).
TEST_P(VolumeSectorReader, SpareBuffersKeepTheLeastRecentlyUsedOut) {
  struct step {
    uint32_t sector;
    bool read;  // a READ LONG is sent
    uint16_t drive = 0;
  };
  struct sequence {
    const char* what;
    std::vector<step> steps;
  };
  const sequence cases[] = {
      {"two sectors in turn: each read once", {{20, true}, {21, true}, {20, false}, {21, false}, {20, false}}},
      {"three sectors fit", {{20, true}, {21, true}, {22, true}, {20, false}, {21, false}, {22, false}}},
      {"a fourth drops the least recently used, not the oldest",
       {{20, true}, {21, true}, {22, true}, {20, false}, {23, true}, {20, false}, {22, false}, {21, true}}},
      {"the same sector of another drive is another sector", {{20, true}, {20, true, 1}, {20, false}, {20, false, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    installed pc(GetParam(), big_disc("SPARES"), "/D:MSCD001 /N:2 /M:3");
    int n = 0;
    for (const step& st : c.steps) {
      SCOPED_TRACE(testing::Message() << "step " << n++ << ": sector " << st.sector << " drive " << st.drive);
      size_t before = pc.drv.reads();
      EXPECT_EQ(pc.read_sector(st.drive, st.sector, 0) & status_error, 0);
      EXPECT_EQ(pc.drv.reads() - before, st.read ? 1u : 0u);
      std::vector<uint8_t> buf = pc.sector_buf();
      EXPECT_EQ(buf[7], uint8_t(st.sector));
      for (int i = 2048; i < 2052; ++i) EXPECT_EQ(buf[i], 0) << i;
    }
  }
}

// A mount forgets the sectors of its drive in every buffer, and only those;
// so does a read that fails twice.
TEST_P(VolumeSectorReader, SpareBuffersForgetADriveAtItsMount) {
  installed pc(GetParam(), big_disc("FORGET"), "/D:MSCD001 /N:2 /M:4");
  pc.read_sector(1, 22, 0);
  for (uint32_t s : {20u, 21u}) pc.read_sector(0, s, 0);
  ASSERT_EQ(pc.drv.reads(), 3u);
  pc.sector_cache_clear(0);  // what a mount of drive 0 does first
  pc.read_sector(1, 22, 0);
  EXPECT_EQ(pc.drv.reads(), 3u) << "drive 1 keeps its sector";
  pc.read_sector(0, 20, 0);
  pc.read_sector(0, 21, 0);
  EXPECT_EQ(pc.drv.reads(), 5u) << "drive 0 reads its sectors again";
  EXPECT_EQ(pc.sector_buf()[7], 21);
  pc.drv.faults.push_back(
      {[](const rig::cd_request& q) { return q.command == cmd_read_long && q.start == 30; }, 0x0B, 2});
  EXPECT_TRUE(pc.read_sector(0, 30, 0) & status_error);
  pc.read_sector(0, 20, 0);
  EXPECT_EQ(pc.drv.reads(), 8u) << "after two failed reads drive 0 starts afresh";
  EXPECT_EQ(pc.sector_buf()[7], 20);
  pc.read_sector(1, 22, 0);
  EXPECT_EQ(pc.drv.reads(), 8u);
  EXPECT_EQ(pc.sector_buf()[7], 22);
}

class VolumeMediaCheck : public on_both {};
VTX_ON_BOTH(VolumeMediaCheck);

// mount_volume's answers to the media check.
TEST_P(VolumeMediaCheck, ResultsByMediaByteAndForce) {
  struct check_case {
    rig::media_report media;
    uint16_t force;
    uint16_t result;
    bool reads;
  };
  const check_case cases[] = {
      {rig::media_report::unchanged, 0, 0, false},
      {rig::media_report::unchanged, 1, 2, true},
      {rig::media_report::unchanged, 0x0101, 2, true},  // only the low byte counts
      {rig::media_report::unchanged, 2, 0, false},
      {rig::media_report::dont_know, 0, 0, true},  // the same disc: its descriptor read, nothing mounted
      {rig::media_report::changed, 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.media) << " force " << c.force);
    installed pc(GetParam(), iso_disc("CHECK"), "/D:MSCD001");
    pc.drv.unit(0).steady_media = c.media;
    // The start-up mount's "unchanged" stands for the rest of its tick.
    pc.p.mach().clock.advance_us(60'000);
    EXPECT_EQ(pc.mount_volume(0, c.force), c.result);
    EXPECT_EQ(pc.drv.reads(), c.reads ? 1u : 0u);
    EXPECT_EQ(drive(pc.p, 0).vol_format, 1);
  }
  installed empty(GetParam(), nullptr, "/D:MSCD001");
  EXPECT_EQ(empty.mount_volume(0, 1), 1);
  EXPECT_EQ(empty.drv.log.size(), 1u);
}

TEST_P(VolumeMediaCheck, TrackResultsAndCurDrive) {
  auto audio = std::make_shared<track_list_disc>();
  for (uint32_t t = 0; t < 12; ++t) audio->audio(t * 1000, 1000);
  installed pc(GetParam(), audio);
  EXPECT_EQ(pc.mount_volume(1, 1), 12);
  EXPECT_EQ(pc.p.read<uint16_t>("cur_drive"), 1);
  EXPECT_EQ(drive(pc.p, 1).vol_format, 0);
  EXPECT_EQ(drive(pc.p, 0).base_sector, 0u);
  // Addresses as frame, second, minute.
  EXPECT_EQ(pc.msf_to_lba(0, 0, 1), 4350u);
  EXPECT_EQ(pc.msf_to_lba(74, 59, 74), 337349u);
  EXPECT_EQ(pc.msf_to_lba(0, 2, 0), 0u);
  EXPECT_EQ(pc.msf_to_lba(0, 0, 0), 0xFFFFFF6Au);
}

// A disc swap: the new descriptor is read from the drive, and nothing that
// was found on the old disc stays in the drive's entry cache.
TEST_P(VolumeMediaCheck, ADiscSwapForgetsTheOldDisc) {
  installed pc(GetParam(), iso_disc("OLD_DISC"), "/D:MSCD001");
  // As path resolution would leave them: entries of the old disc.
  drive_rec old = drive(pc.p, 0);
  for (dir_entry& e : old.cache) {
    std::memcpy(e.name, "OLDFILE TXT", 11);
    e.attr = 1, e.extent = 99, e.size = 5, e.parent_extent = 20, e.dir_no = 3;
  }
  pc.p.mach().write(pc.p.sym("drive_table"), &old, sizeof old);
  pc.read_sector(0, 16, 0);  // sector 16 of the old disc is in the cache
  pc.drv.unit(0).insert(iso_disc("NEW_DISC"));
  drive_rec before = drive(pc.p, 0);
  EXPECT_EQ(pc.mount_volume(0, 0), 2);
  EXPECT_EQ(reads(pc.drv), (std::vector<read_req>{{0, 16, 1}}));
  drive_rec d = drive(pc.p, 0);
  EXPECT_EQ(root_name(d).substr(0, 8), "NEW_DISC");
  for (int k = 0; k < cache_records; ++k) {
    SCOPED_TRACE(k);
    const dir_entry& e = d.cache[k];
    EXPECT_EQ(std::string(e.name, 11), std::string(11, '\0'));
    EXPECT_EQ(e.attr, 0);
    EXPECT_EQ(e.extent, 0u);
    EXPECT_EQ(e.dir_no, 0);
    EXPECT_EQ(e.next, before.cache[k].next);
    EXPECT_EQ(e.prev, before.cache[k].prev);
  }
  EXPECT_EQ(d.root.next, before.root.next);
  EXPECT_EQ(d.root.dir_no, 1);
}

// The second letter of a unit whose track changed is mounted at its next
// media check although the driver reports the medium unchanged; then it
// reads its own track.
TEST_P(VolumeMediaCheck, ALetterWhoseTrackMovedIsMountedAgain) {
  auto disc = std::make_shared<track_list_disc>();
  disc->data(0, labelled("TRACK_ONE")).data(at_10_00_00, labelled("TRACK_TWO"));
  installed pc(GetParam(), disc);
  pc.drv.unit(0).steady_media = rig::media_report::unchanged;
  pc.drv.unit(0).next_media.reset();
  EXPECT_EQ(pc.mount_volume(1, 0), 2);
  drive_rec d1 = drive(pc.p, 1);
  EXPECT_EQ(d1.remount, 0);
  EXPECT_EQ(d1.base_sector, at_10_00_00);
  EXPECT_EQ(root_name(d1).substr(0, 9), "TRACK_TWO");
  EXPECT_EQ(d1.vol_format, 1);
  EXPECT_EQ(reads(pc.drv), (std::vector<read_req>{{0, at_10_00_00 + 16, 1}}));
  EXPECT_EQ(drive(pc.p, 0).base_sector, 0u);
  // Marked no more: the next check with the medium unchanged reads nothing.
  EXPECT_EQ(pc.mount_volume(1, 0), 0);
  EXPECT_EQ(pc.drv.reads(), 1u);
}

// After a swap seen by one letter, the other letter of the same unit mounts
// the new disc at its next check, even with the same track layout.
TEST_P(VolumeMediaCheck, ASwapSeenByOneLetterReachesTheOther) {
  auto disc = [](const char* a, const char* b) {
    auto d = std::make_shared<track_list_disc>();
    d->data(0, labelled(a)).data(at_10_00_00, labelled(b));
    return d;
  };
  installed pc(GetParam(), disc("OLD_ONE", "OLD_TWO"));
  pc.mount_volume(1, 1);
  pc.drv.unit(0).insert(disc("NEW_ONE", "NEW_TWO"));
  EXPECT_EQ(pc.mount_volume(0, 0), 2);  // consumes the driver's "changed"
  EXPECT_EQ(pc.mount_volume(1, 0), 2);
  EXPECT_EQ(root_name(drive(pc.p, 1)).substr(0, 7), "NEW_TWO");
}

// ---------------------------------------------------------------- path table

std::vector<iso_node> dirs_named(const std::vector<std::string>& names) {
  std::vector<iso_node> out;
  for (const auto& n : names) out.push_back(iso_node::directory(n, {iso_node::file("F.TXT", n)}));
  return out;
}

class VolumePathTable : public on_both {};
VTX_ON_BOTH(VolumePathTable);

TEST_P(VolumePathTable, LookupsByNameAndParent) {
  // DOCS and ODD below the root, SUB below DOCS, and another DOCS below ODD,
  // with the longest identifiers whose FCB form takes every character.
  iso_node root = iso_node::directory(
      "", {iso_node::directory("DOCS", {iso_node::directory("SUB")}),
           iso_node::directory("ODD", {iso_node::directory("DOCS"), iso_node::directory("ABCDEFGHIJK"),
                                       iso_node::directory("ABCDEFGHIJK.XYZ")})});
  auto img = rig::build_iso(root);
  installed pc(GetParam(), rig::make_iso_disc(img.bytes), "/D:MSCD001");
  auto lba = [&](const char* path) { return img.where.at(path).lba; };
  // Records in table order: 1 root, 2 DOCS, 3 ODD, 4 SUB (below 2), 5 ABCDEFGHIJK, 6 ABCDEFGHIJK.XYZ and
  // 7 DOCS (below 3).
  struct lookup_case {
    const char* pat;
    uint16_t parent;
    uint32_t extent;
  };
  const lookup_case cases[] = {
      {"DOCS", 1, lba("/DOCS")},
      {"ODD", 1, lba("/ODD")},
      {"SUB", 2, lba("/DOCS/SUB")},
      {"DOCS", 3, lba("/ODD/DOCS")},
      {"SUB", 1, 0},
      {"DOCS", 2, 0},
      {"DOCS", 0, 0},             // the dir_no of every cache record
      {"????????", 1, lba("/")},  // the root's own record comes first
      {"?DD", 1, lba("/ODD")},
      {"ABCDEFGHIJK", 3, lba("/ODD/ABCDEFGHIJK")},
      {"ABCDEFGHXYZ", 3, lba("/ODD/ABCDEFGHIJK.XYZ")},  // the extension over the long name part
      {"docs", 1, 0},
      {"NOWHERE", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pat << " below " << c.parent);
    EXPECT_EQ(pc.pt_lookup(0, c.pat, c.parent), c.extent);
  }
}

// Records laid out across a sector boundary, with and without the pad byte
// after an odd identifier, and a 31-character identifier.
TEST_P(VolumePathTable, RecordsAcrossSectorsOddPaddingAndLongIdentifiers) {
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    char n[40];
    std::snprintf(n, sizeof n, "DIRECTORY_WITH_A_LONG_NAME_%04d", i);  // 31 characters
    names.push_back(n);
  }
  names.push_back("ODD");
  names.push_back("ZZ");
  auto img = rig::build_iso(iso_node::directory("", dirs_named(names)));
  ASSERT_GT(img.path_table_size, 2048u);
  installed pc(GetParam(), rig::make_iso_disc(img.bytes), "/D:MSCD001");
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    // A 31-character identifier converts to its first 11 characters.
    uint32_t want = img.where.at("/" + n).lba;
    if (n.size() == 31) want = img.where.at("/" + names[0]).lba;  // they all share those 11
    EXPECT_EQ(pc.pt_lookup(0, n.substr(0, 11), 1), want);
  }
  EXPECT_EQ(pc.pt_lookup(0, "ZZ", 1), img.where.at("/ZZ").lba);
  // The identifier buffer holds what the FCB form reads; the rest was
  // skipped.
  EXPECT_EQ(pc.pt_rec().ident_len, 2);
  ASSERT_EQ(pc.pt_open(0), 0);
  ASSERT_EQ(pc.pt_next(0), 0);  // the root
  ASSERT_EQ(pc.pt_next(0), 0);
  pt_record first = pc.pt_rec();
  EXPECT_EQ(first.ident_len, 31);
  EXPECT_EQ(std::string(first.ident, sizeof first.ident), names[0].substr(0, sizeof first.ident));
  EXPECT_EQ(first.parent, 1);
  // Every record in table order, the one across the sector boundary included.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  bool crosses = false;
  for (size_t i = 1; i < img.path_records.size(); ++i) {
    uint32_t at = img.path_records[i];
    if (at / 2048 != (at + 8 + img.bytes[size_t(img.path_table_l) * 2048 + at] - 1) / 2048) crosses = true;
  }
  ASSERT_TRUE(crosses);
  ASSERT_EQ(pc.pt_open(0), 0);
  ASSERT_EQ(pc.pt_next(0), 0);
  EXPECT_EQ(pc.pt_rec().extent, img.where.at("/").lba);
  for (const std::string& n : sorted) {
    SCOPED_TRACE(n);
    ASSERT_EQ(pc.pt_next(0), 0);
    pt_record r = pc.pt_rec();
    EXPECT_EQ(r.extent, img.where.at("/" + n).lba);
    EXPECT_EQ(r.ident_len, n.size());
    EXPECT_EQ(std::string(r.ident, std::min<size_t>(n.size(), sizeof r.ident)), n.substr(0, sizeof r.ident));
  }
  EXPECT_EQ(pc.pt_next(0), 1);
}

TEST_P(VolumePathTable, TheTableEndsAtItsSize) {
  // The root's record (10 bytes), 126 of 16 bytes, AAA (12) and ZZ (10): the
  // table fills its first sector exactly and ends there, without a read of
  // the sector after it.
  std::vector<std::string> full = {"AAA", "ZZ"};
  for (int i = 0; i < 126; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "D%07d", i);
    full.push_back(n);
  }
  auto img = rig::build_iso(iso_node::directory("", dirs_named(full)));
  ASSERT_EQ(img.path_table_size, 2048u);
  installed pc(GetParam(), rig::make_iso_disc(img.bytes), "/D:MSCD001");
  EXPECT_EQ(pc.pt_lookup(0, "ZZ", 1), img.where.at("/ZZ").lba);
  EXPECT_EQ(pc.pt_lookup(0, "NONE", 1), 0u);
  for (const auto& q : reads(pc.drv)) EXPECT_NE(q.start, img.path_table_l + 1) << "read past the table";
  // A size that cuts the last record short ends the table before it.
  // Records of 10, 12, 12, 12 and 10 bytes: 56 in all.
  auto names = dirs_named({"AAA", "BBB", "CCC", "ZZ"});
  iso_options cut;
  cut.path_table_size_field = 56 - 2;
  auto img2 = rig::build_iso(iso_node::directory("", names), cut);
  ASSERT_EQ(img2.path_table_size, 56u);
  installed pc2(GetParam(), rig::make_iso_disc(img2.bytes), "/D:MSCD001");
  EXPECT_EQ(pc2.pt_lookup(0, "CCC", 1), img2.where.at("/CCC").lba);
  EXPECT_EQ(pc2.pt_lookup(0, "ZZ", 1), 0u);
}

// Records come in order of their parent's number: a search below one
// directory reads no further than that directory's last record, so a miss in
// the root of a disc with many directories further down reads one table
// sector, not the whole table. A record with no identifier (zero bytes where
// the table should start) ends the search at once; the caller then looks in
// the directory itself.
TEST_P(VolumePathTable, TheSearchEndsAtALaterParentOrAnEmptyRecord) {
  std::vector<std::string> deep;
  for (int i = 0; i < 400; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "D%04d", i);
    deep.push_back(n);
  }
  auto img = rig::build_iso(iso_node::directory(
      "", {iso_node::directory("A", dirs_named(deep)), iso_node::directory("B", {}), iso_node::file("R.TXT", "r")}));
  ASSERT_GT(img.path_table_size, 2 * 2048u);
  const uint32_t table = img.path_table_l;
  installed pc(GetParam(), rig::make_iso_disc(img.bytes), "/D:MSCD001");
  struct search_case {
    const char* pat;
    uint16_t parent;
    uint32_t extent;
    uint32_t last_sector;  // of the table read, from its first
  };
  const search_case cases[] = {
      {"R", 1, 0, 0},
      {"NONE", 1, 0, 0},
      {"B", 1, img.where.at("/B").lba, 0},
      {"D0399", 2, img.where.at("/A/D0399").lba, 2},
      {"D0000", 2, img.where.at("/A/D0000").lba, 0},
      {"D0399", 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pat << " below " << c.parent);
    pc.sector_cache_clear(0);
    pc.drv.log.clear();
    EXPECT_EQ(pc.pt_lookup(0, c.pat, c.parent), c.extent);
    uint32_t last = 0;
    for (const auto& q : reads(pc.drv))
      if (q.start >= table && q.start < table + 4) last = std::max(last, q.start - table);
    EXPECT_EQ(last, c.last_sector);
  }

  iso_options gap;
  gap.path_table_gap = 8;
  auto img2 = rig::build_iso(iso_node::directory("", dirs_named({"DOCS"})), gap);
  installed pc2(GetParam(), rig::make_iso_disc(img2.bytes), "/D:MSCD001");
  EXPECT_EQ(pc2.pt_lookup(0, "DOCS", 1), 0u);
  EXPECT_EQ(pc2.pt_lookup(0, "????????", 1), 0u);
}

// A damaged size field cannot make a lookup read past the volume: the table
// ends where the volume does (its space size, in 2048-byte blocks).
TEST_P(VolumePathTable, TheTableEndsWithinTheVolume) {
  iso_options o;
  o.path_table_size_field = 0xFFFFFFF0u;
  o.min_sectors = 200;  // the disc goes on after the volume
  auto img = rig::build_iso(iso_node::directory("", dirs_named({"DOCS"})), o);
  const uint32_t volume = 40;
  for (int i = 0; i < 4; ++i) {
    img.bytes[16 * 2048 + 80 + size_t(i)] = uint8_t(volume >> (8 * i));
    img.bytes[16 * 2048 + 87 - size_t(i)] = uint8_t(volume >> (8 * i));
  }
  installed pc(GetParam(), rig::make_iso_disc(img.bytes), "/D:MSCD001");
  EXPECT_EQ(pc.pt_lookup(0, "DOCS", 1), img.where.at("/DOCS").lba);
  pc.drv.log.clear();
  EXPECT_EQ(pc.pt_lookup(0, "NONE", 1), 0u);
  for (const auto& q : reads(pc.drv)) EXPECT_LT(q.start, volume) << "a sector beyond the volume";
  EXPECT_LE(reads(pc.drv).size(), volume - img.path_table_l + 1);
}

TEST_P(VolumePathTable, NoTableToSearch) {
  iso_options hs;
  hs.format = rig::iso_format::high_sierra;
  iso_options zero;
  zero.path_table_size_field = 0;
  struct none_case {
    const char* what;
    std::shared_ptr<rig::disc> disc;
  };
  const none_case cases[] = {{"high sierra", iso_disc("HS", hs)}, {"size 0", iso_disc("ZERO", zero)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    installed pc(GetParam(), c.disc, "/D:MSCD001");
    pc.sector_cache_clear(0);
    EXPECT_EQ(pc.pt_lookup(0, "????????", 1), 0u);
    EXPECT_EQ(pc.pt_open(0), 0xFF);
    EXPECT_EQ(reads(pc.drv), (std::vector<read_req>{{0, 16, 1}})) << "nothing beyond the descriptor";
  }
  // A table sector that cannot be read: nothing is found in it.
  auto img = rig::build_iso(iso_node::directory("", dirs_named({"DOCS"})));
  installed pc(GetParam(), rig::make_iso_disc(img.bytes), "/D:MSCD001");
  uint32_t table = img.path_table_l;
  pc.drv.faults.push_back(
      {[table](const rig::cd_request& q) { return q.command == cmd_read_long && q.start == table; }, 0x02, -1});
  EXPECT_EQ(pc.pt_lookup(0, "DOCS", 1), 0u);
}

}  // namespace
