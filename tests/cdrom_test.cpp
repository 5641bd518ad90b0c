// The simulated CD-ROM driver, driven from host code the way the program
// drives it: a request header in guest memory, a far call to the strategy
// entry with ES:BX pointing at it, then a far call to the interrupt entry.
#include "rig/cdrom/cdrom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "rig/core/machine.h"
#include "rig/images/builder.h"
#include "rig/images/disc.h"
#include "rig/images/fixtures.h"

namespace rig {
namespace {

// In real-mode terms the driver sits at 04000h, the request at 05000h, the control block at 05040h
// and the transfer buffer at 10000h. The areas must stay apart: header() clears 32 bytes from the
// request's start, which ends at 05020h, short of the block.
constexpr uint16_t drv_seg = 0x0400;
constexpr uint16_t rq_seg = 0x0500;   // request header at 0500:0000
constexpr uint16_t blk_off = 0x0040;  // control block at 0500:0040
const uint32_t rq = lin(rq_seg, 0);
const uint32_t blk = lin(rq_seg, blk_off);
constexpr uint16_t buf_seg = 0x1000;  // transfer buffer at 1000:0000
const uint32_t buf = lin(buf_seg, 0);

// A small ISO 9660 image of our own with a volume label to tell discs apart.
std::shared_ptr<disc> labelled_disc(const std::string& label, uint32_t min_sectors = 0) {
  // The label goes both into the volume descriptor, where label_of() finds it, and into the one
  // file. A min_sectors above zero asks for a larger image, which the timing test needs for long
  // seeks.
  iso_options o;
  o.volume_id = label;
  o.min_sectors = min_sectors;
  return make_iso_disc(build_iso(iso_node::directory("", {iso_node::file("A.TXT", "disc " + label)}), o).bytes);
}

// The volume identifier of an ISO 9660 descriptor is 32 bytes at offset 40, padded with spaces, so
// callers compare only a prefix of the result.
std::string label_of(const uint8_t* pvd) { return std::string(reinterpret_cast<const char*>(pvd + 40), 32); }

// Each test gets a fresh machine with a two-unit driver. ioctl() and read_long() fill in a request
// through header(), then send() runs it and hands back the status word; answers are read from
// guest memory afterwards. The driver is built on m, so m is declared first and destroyed last.
class CdromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.set_cpu(make_stub_cpu());
    m.set_trap(0x0070, 0x0000);
    drv = std::make_unique<cdrom_driver>(m, drv_seg, "MSCD001", 2);
    // The driver alone on a bare machine that names no write ranges; the
    // guard on its transfers has a test of its own below.
    drv->guard_transfers = false;
  }

  // Sends the request at 0500:0000 and returns its status word.
  uint16_t send() {
    // The entry offsets come from the device header, strategy at +6 and interrupt at +8, as a real
    // caller would find them. ES:BX is set for the strategy call only; the second call gets new
    // registers, so the driver has to remember the request's address between the two.
    uint32_t h = drv->header_lin();
    cpu_regs r;
    r.es = rq_seg;
    r.set_bx(0);
    r.ss = 0x0900;
    r.set_sp(0xFFF0);
    m.call_far(drv_seg, m.rd16(h + 6), r);
    cpu_regs r2;
    r2.ss = 0x0900;
    r2.set_sp(0xFFF0);
    m.call_far(drv_seg, m.rd16(h + 8), r2);
    return m.rd16(rq + 3);
  }

  // Clears the whole request area, so nothing from an earlier request survives; the longest
  // request here is 27 bytes. It must run before the command's own fields are written, or it would
  // wipe them.
  void header(uint8_t len, uint8_t unit, uint8_t command) {
    for (uint32_t i = 0; i < 32; ++i) m.wr8(rq + i, 0);
    m.wr8(rq + 0, len);
    m.wr8(rq + 1, unit);
    m.wr8(rq + 2, command);
    m.wr16(rq + 3, 0xDEAD);  // the driver must overwrite it
  }

  // IOCTL input with the control block given; the rest of the block's 16
  // bytes is filled with EEh so that stray writes show.
  uint16_t ioctl(uint8_t unit, std::vector<uint8_t> block, uint16_t count) {
    // The block's address goes in as offset at 14 and segment at 16, the byte count at 18. The
    // first byte of the block is the control code, so answers start at blk + 1. The driver
    // rewrites the count at 18, which tests read back as the number of bytes answered.
    header(26, unit, 3);
    m.wr16(rq + 14, blk_off);
    m.wr16(rq + 16, rq_seg);
    m.wr16(rq + 18, count);
    for (uint32_t i = 0; i < 16; ++i) m.wr8(blk + i, i < block.size() ? block[i] : 0xEE);
    return send();
  }

  // The count is in sectors, not bytes. With addr_mode 0 the start is a logical sector, with 1 a
  // packed minute/second/frame value as msf() builds it. The buffer is not cleared here; a test
  // that must rule out leftovers fills it first.
  uint16_t read_long(uint8_t unit, uint32_t start, uint16_t count, uint8_t addr_mode = 0, uint8_t data_mode = 0) {
    header(27, unit, 0x80);
    m.wr8(rq + 13, addr_mode);
    m.wr16(rq + 14, 0);
    m.wr16(rq + 16, buf_seg);
    m.wr16(rq + 18, count);
    m.wr32(rq + 20, start);
    m.wr8(rq + 24, data_mode);
    return send();
  }

  // Returns a copy, so a result kept by a test stays the same when the next read overwrites the
  // guest buffer.
  std::vector<uint8_t> buffer(size_t n) const {
    std::vector<uint8_t> v(n);
    m.read(buf, v.data(), n);
    return v;
  }

  std::vector<uint8_t> sector(const disc& d, uint32_t n) const {
    std::vector<uint8_t> v(2048);
    EXPECT_TRUE(d.read(n, v.data()));
    return v;
  }

  // Offsets count from the control code at 0, so a four-byte answer right behind it is block32(1).
  uint32_t block32(uint32_t at) const { return m.rd32(blk + at); }

  machine m;
  std::unique_ptr<cdrom_driver> drv;
};

// Red Book address stored frame, second, minute, 0.
uint32_t msf(uint8_t minute, uint8_t second, uint8_t frame) { return frame | second << 8 | minute << 16; }

TEST_F(CdromTest, DeviceHeaderAndEntries) {
  uint32_t h = drv->header_lin();
  EXPECT_EQ(h, lin(drv_seg, 0));
  EXPECT_EQ(m.rd32(h + 0), 0xFFFFFFFFu);
  EXPECT_EQ(m.rd16(h + 4), 0xC800);
  // Nine zeroed bytes for an eight-byte field: the last one stays zero and ends the string. The
  // seven-letter name must come back padded with a space.
  char name[9] = {};
  m.read(h + 0x0A, name, 8);
  EXPECT_STREQ(name, "MSCD001 ");
  EXPECT_EQ(m.rd16(h + 0x12), 0);
  EXPECT_EQ(m.rd8(h + 0x14), 0);
  EXPECT_EQ(m.rd8(h + 0x15), 2);
  // Both entries are far-return gates inside the driver's paragraphs.
  for (uint32_t field : {6u, 8u}) {
    uint16_t off = m.rd16(h + field);
    // The last header field checked is the unit count at 15h, so 16h is the first offset where an
    // entry can start. The next check makes the whole stub fit in the paragraphs reserved for the
    // driver, which a second driver placed right behind relies on.
    EXPECT_GE(off, 0x16) << "entry inside the header";
    EXPECT_LE(off + gate_stub_size, cdrom_driver::paras_needed * 16);
    gate_kind kind{};
    ASSERT_NE(m.gate_at(lin(drv_seg, off), &kind), nullptr);
    EXPECT_EQ(kind, gate_kind::retf);
  }
  EXPECT_NE(m.rd16(h + 6), m.rd16(h + 8));
}

// Status words are built from 0100h for done, 8000h for error and an error code in the low byte.
// So 8103h is 8000h + 0100h + 3, an unknown command, and 8101h is an unknown unit.
TEST_F(CdromTest, OpenCloseAndUnknownRequests) {
  header(13, 0, 0x0D);
  EXPECT_EQ(send(), 0x0100);
  header(13, 1, 0x0E);
  EXPECT_EQ(send(), 0x0100);
  header(13, 0, 0x04);  // INPUT (read): not served by this driver
  EXPECT_EQ(send(), 0x8103);
  EXPECT_EQ(ioctl(0, {0x05}, 5), 0x8103) << "unknown control code";
  EXPECT_EQ(m.rd8(blk + 1), 0xEE) << "nothing written for an unknown code";
  EXPECT_EQ(ioctl(2, {0x06}, 5), 0x8101) << "unit 2 of a two-unit driver";
  EXPECT_EQ(read_long(7, 16, 1), 0x8101);
}

TEST_F(CdromTest, HeaderAddressAndItsSpoilers) {
  EXPECT_EQ(ioctl(0, {0x00}, 5), 0x0100);
  // A far pointer is stored offset first: offset 0000h in the low word and segment 0400h in the
  // high word give 04000000h.
  EXPECT_EQ(block32(1), uint32_t(drv_seg) << 16);
  EXPECT_EQ(m.rd16(rq + 18), 5);

  // The 3 counts the control code too. Bytes 1 and 2 take the offset, and the segment's place at
  // bytes 3 and 4 keeps its EEh fill.
  drv->header_bytes = 3;  // offset and half of the segment
  EXPECT_EQ(ioctl(0, {0x00}, 5), 0x0100);
  EXPECT_EQ(m.rd16(rq + 18), 3);
  EXPECT_EQ(m.rd16(blk + 1), 0x0000);
  EXPECT_EQ(m.rd8(blk + 3), 0xEE) << "bytes past the short answer are left alone";
  EXPECT_EQ(m.rd8(blk + 4), 0xEE);

  // -1 brings back the full-length answer. All four bytes start as EEh, so a zero result shows
  // that a null address was really written, with a success status.
  drv->header_bytes = -1;
  drv->header_null = true;
  EXPECT_EQ(ioctl(0, {0x00}, 5), 0x0100);
  EXPECT_EQ(block32(1), 0u);
}

// The full answer to code 0Ah is 7 bytes. A count of 2 leaves room for the control code and the
// first track number only, so the last track number must not reach byte 2.
TEST_F(CdromTest, ControlBlockNeverWrittenPastTheByteCount) {
  drv->unit(0).insert(labelled_disc("A"));
  EXPECT_EQ(ioctl(0, {0x0A}, 2), 0x0100);
  EXPECT_EQ(m.rd16(rq + 18), 2);
  EXPECT_EQ(m.rd8(blk + 1), 1);
  EXPECT_EQ(m.rd8(blk + 2), 0xEE);
}

// Bit 0 is the open door and 0800h means no disc. An open door reports no disc even with one
// inserted: 0212h becomes 0212h + 0800h + 1 = 0A13h. The extra bits are added on top, 0212h +
// 0400h = 0612h.
TEST_F(CdromTest, DeviceStatusBits) {
  struct row {
    const char* what;
    bool disc, door_open;
    uint32_t extra, want;
  } rows[] = {
      {"no disc", false, false, 0, 0x0A12},
      {"disc in, door closed", true, false, 0, 0x0212},
      {"disc in, door open", true, true, 0, 0x0A13},
      {"door open, no disc", false, true, 0, 0x0A13},
      {"extra bits from the test", true, false, 0x0400, 0x0612},
  };
  // The rows share one unit, so each sets disc, door and extra bits anew. The first row ejects
  // from an empty drive, which has to be harmless.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    cd_unit& u = drv->unit(1);
    if (r.disc)
      u.insert(labelled_disc("A"));
    else
      u.eject();
    u.door_open = r.door_open;
    u.status_extra = r.extra;
    EXPECT_EQ(ioctl(1, {0x06, 0, 0, 0, 0}, 5), 0x0100);
    EXPECT_EQ(block32(1), r.want);
    EXPECT_EQ(m.rd16(rq + 18), 5);
  }
}

TEST_F(CdromTest, MediaChangedFollowsInsertEjectAndSteadyAnswer) {
  cd_unit& u = drv->unit(0);
  // The answer byte is 01h for unchanged, FFh for changed and 00h for don't know.
  auto media = [&] {
    EXPECT_EQ(ioctl(0, {0x09}, 2), 0x0100);
    return m.rd8(blk + 1);
  };
  // A disc in the drive at boot is one the driver looked at when it was
  // loaded: no change. After the driver's first request (of any unit) a
  // disc put in is a change.
  u.insert(labelled_disc("BOOT"));
  drv->unit(1).insert(labelled_disc("BOOT"));
  EXPECT_EQ(media(), 0x01) << "a disc present at boot is no change";
  EXPECT_EQ(ioctl(1, {0x09}, 2), 0x0100);
  EXPECT_EQ(m.rd8(blk + 1), 0x01) << "nor on the other unit";
  u.insert(labelled_disc("A"));
  EXPECT_EQ(media(), 0xFF);
  EXPECT_EQ(media(), 0x01) << "one query takes the change";
  // The steady answer is what a query gets when no change is waiting. The eject below still
  // reports FFh once before 00h returns.
  u.steady_media = media_report::dont_know;
  EXPECT_EQ(media(), 0x00);
  u.eject();
  EXPECT_EQ(media(), 0xFF);
  EXPECT_EQ(media(), 0x00);
  // An answer set here wins over the steady one: the query gives 01h although steady_media still
  // says don't know.
  u.next_media = media_report::unchanged;
  EXPECT_EQ(media(), 0x01);
  EXPECT_EQ(drv->unit(1).next_media, std::nullopt) << "the other unit is untouched";
}

// What each change model answers after a disc is put in: the media query,
// the device status, the audio disc information and the first READ LONGs;
// and, for never-ready, every request until the test lets it recover. The
// other unit keeps its own model's answers.
TEST_F(CdromTest, ChangeModelsAnswerAsTheirDriversDo) {
  struct row {
    const char* what;
    change_model model;
    uint8_t media;
    uint32_t status;                     // device status after the change
    uint16_t disc_info;                  // IOCTL 0Ah's status
    std::vector<uint16_t> reads;         // the first READ LONGs' statuses
    std::vector<uint16_t> after_repair;  // never-ready: the reads once cleared
  } rows[] = {
      {"plain", change_model::plain, 0xFF, 0x0212, 0x0100, {0x0100, 0x0100}, {}},
      {"real", change_model::real, 0x00, 0x0002, 0x8103, {0x8102, 0x810F, 0x0100, 0x0100}, {}},
      {"never ready",
       change_model::never_ready,
       0xFF,
       0x0212,
       0x8102,
       {0x8102, 0x8102, 0x8102},
       {0x8102, 0x810F, 0x0100}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    cd_unit& u = drv->unit(0);
    u.model = r.model;
    u.insert(labelled_disc("BOOT"));
    drv->unit(1).insert(labelled_disc("OTHER"));
    // Before any change each answers as the rig's own driver (real: without
    // the audio bits).
    EXPECT_EQ(ioctl(0, {0x09}, 2), 0x0100);
    EXPECT_EQ(m.rd8(blk + 1), 0x01);
    EXPECT_EQ(read_long(0, 16, 1), 0x0100);
    u.eject();
    u.insert(labelled_disc("NEW"));
    for (int i = 0; i < 2; ++i) {  // never-ready keeps answering "changed"
      EXPECT_EQ(ioctl(0, {0x09}, 2), 0x0100);
      EXPECT_EQ(m.rd8(blk + 1), i == 0 || r.model == change_model::never_ready ? r.media : 0x01) << i;
    }
    EXPECT_EQ(ioctl(0, {0x06}, 5), 0x0100);
    EXPECT_EQ(block32(1), r.status);
    EXPECT_EQ(ioctl(0, {0x0A}, 7), r.disc_info);
    for (size_t i = 0; i < r.reads.size(); ++i) EXPECT_EQ(read_long(0, 16, 1), r.reads[i]) << "read " << i;
    if (r.reads.back() == 0x0100) {
      EXPECT_EQ(label_of(buffer(2048).data()).substr(0, 3), "NEW");
    }
    EXPECT_EQ(read_long(1, 16, 1), 0x0100) << "the other unit";
    if (!r.after_repair.empty()) {
      u.stuck = false;
      for (size_t i = 0; i < r.after_repair.size(); ++i)
        EXPECT_EQ(read_long(0, 16, 1), r.after_repair[i]) << "read " << i << " once repaired";
    }
  }
}

class CdromTracks : public CdromTest {
 protected:
  // Three data tracks at 00:02:00, 10:00:00 and 20:00:00 with audio around
  // them, from a track file.
  void SetUp() override {
    // The base SetUp must come first, since it creates the driver that takes the disc at the end.
    CdromTest::SetUp();
    for (int i = 0; i < 3; ++i) {
      iso_options o;
      o.volume_id = "TRACK" + std::to_string(i + 1);
      auto img = build_iso(iso_node::directory("", {iso_node::file("T.TXT", o.volume_id)}), o).bytes;
      tmp.write("t" + std::to_string(i + 1) + ".iso", img);
    }
    // The disc has five tracks: data, audio, data, data, audio. The image labels count data tracks
    // only, so TRACK2 is disc track 3 and TRACK3 is disc track 4.
    std::string trk = tmp.write("disc.trk",
                                "# three data tracks\n"
                                "data t1.iso\n"
                                "audio 300              # five seconds right behind track 1\n"
                                "data \"t2.iso\" at 10:00:00\n"
                                "data t3.iso at 20:00:00\n"
                                "audio 02:00\n");
    d = open_disc(trk);
    drv->unit(0).insert(d);
  }
  temp_dir tmp;
  std::shared_ptr<disc> d;
};

TEST_F(CdromTracks, DiscAndTrackInformation) {
  ASSERT_EQ(ioctl(0, {0x0A}, 7), 0x0100);
  EXPECT_EQ(m.rd8(blk + 1), 1);
  EXPECT_EQ(m.rd8(blk + 2), 5);
  // Red Book addresses run 150 frames ahead of logical sectors, with 75 frames a second and 4,500
  // a minute. Logical sector 44,850 becomes 45,000, which splits into 45,000 / 4,500 = 10 minutes,
  // 0 seconds and 0 frames.
  uint32_t lead_out = d->lead_out() + 150;  // 20:00:00 + track 3 + 2 minutes of audio
  EXPECT_EQ(block32(3), msf(uint8_t(lead_out / 4500), uint8_t(lead_out / 75 % 60), uint8_t(lead_out % 75)));
  EXPECT_EQ(m.rd16(rq + 18), 7);

  uint32_t t1_len = d->tracks()[0].length;
  // The audio starts right where track 1 ends, so its logical start is the length of track 1, plus
  // the 150-frame offset.
  uint32_t audio_at = t1_len + 150;
  struct row {
    uint8_t track;
    uint32_t start;
    uint8_t control;
  } rows[] = {
      {1, msf(0, 2, 0), 0x40},
      {2, msf(uint8_t(audio_at / 4500), uint8_t(audio_at / 75 % 60), uint8_t(audio_at % 75)), 0x00},
      {3, msf(10, 0, 0), 0x40},
      {4, msf(20, 0, 0), 0x40},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(int(r.track));
    ASSERT_EQ(ioctl(0, {0x0B, r.track}, 7), 0x0100);
    EXPECT_EQ(m.rd8(blk + 1), r.track);
    EXPECT_EQ(block32(2), r.start);
    // The control byte follows the four-byte start address: 40h marks a data track, 00h audio.
    EXPECT_EQ(m.rd8(blk + 6), r.control);
  }
  EXPECT_EQ(ioctl(0, {0x0B, 9}, 7), 0x8108) << "no track 9";
  EXPECT_EQ(m.rd8(blk + 2), 0xEE);
}

// Sector 16 of each image holds its volume descriptor, so the label tells which track was reached.
// For TRACK2, 10:00:16 is 45,016 frames, less 150 gives 44,866, the same sector as 44,850 + 16.
TEST_F(CdromTracks, ReadLongInEveryDataTrackAndBothAddressModes) {
  struct row {
    uint32_t lba;
    uint32_t msf_start;
    const char* label;
  } rows[] = {
      {16, msf(0, 2, 16), "TRACK1"},
      {44850 + 16, msf(10, 0, 16), "TRACK2"},
      {89850 + 16, msf(20, 0, 16), "TRACK3"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_EQ(read_long(0, r.lba, 1), 0x0100);
    EXPECT_EQ(label_of(buffer(2048).data()).substr(0, 6), r.label);
    // Wipes the first result; otherwise the second read could pass on what the first one left in
    // the buffer.
    m.write(buf, std::vector<uint8_t>(2048, 0).data(), 2048);
    ASSERT_EQ(read_long(0, r.msf_start, 1, 1), 0x0100);
    EXPECT_EQ(label_of(buffer(2048).data()).substr(0, 6), r.label);
    EXPECT_EQ(drv->log.back().start, r.lba) << "the log holds the sector after conversion";
  }
  EXPECT_EQ(read_long(0, d->tracks()[0].length + 10, 1), 0x8108) << "inside the audio track";
  EXPECT_EQ(read_long(0, 40000, 1), 0x8108) << "between tracks";
  EXPECT_EQ(read_long(0, d->lead_out(), 1), 0x8108) << "at the lead-out";
}

// Images from two independent tools check that reading does not depend on how the project's own
// builder lays out a disc.
TEST_F(CdromTest, ReadLongFromToolImages) {
  temp_dir tmp;
  std::string big(5000, 'x');
  // The letters repeat every 26 bytes and 2,048 is no multiple of 26, so neighbouring sectors of
  // this file differ: the first starts with A, the second with U, the third with O. A sector read
  // from the wrong place shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('A' + i % 26);
  std::vector<tree_entry> tree = {{"README.TXT", "read me\r\n"}, {"SUB/", ""}, {"SUB/BIG.DAT", big}};
  struct maker {
    const char* name;
    std::string (*make)(const temp_dir&, const std::string&, const std::vector<tree_entry>&, const std::string&,
                        const std::vector<std::string>&);
  } makers[] = {{"xorriso", make_xorriso_iso}, {"genisoimage", make_genisoimage_iso}};
  for (const auto& mk : makers) {
    SCOPED_TRACE(mk.name);
    std::string path = mk.make(tmp, std::string(mk.name) + ".iso", tree, "TOOLDISC", {});
    auto d = open_iso(path);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(img.size() % 2048, 0u);
    EXPECT_EQ(d->lead_out(), img.size() / 2048);
    drv->unit(1).insert(d);
    // The descriptor, logically and by minute/second/frame.
    ASSERT_EQ(read_long(1, 16, 1), 0x0100);
    auto pvd = buffer(2048);
    EXPECT_EQ(std::memcmp(pvd.data() + 1, "CD001", 5), 0);
    EXPECT_EQ(label_of(pvd.data()).substr(0, 8), "TOOLDISC");
    ASSERT_EQ(read_long(1, msf(0, 2, 16), 1, 1), 0x0100);
    EXPECT_EQ(buffer(2048), pvd);
    // The whole image, four sectors at a time, matches the file.
    uint32_t n = uint32_t(img.size() / 2048);
    for (uint32_t s = 0; s < n; s += 4) {
      // The last read takes only what is left: an image of 10 sectors would be read as 4, 4 and 2.
      // Asking for a full four there would run past the end and fail.
      uint16_t c = uint16_t(std::min<uint32_t>(4, n - s));
      ASSERT_EQ(read_long(1, s, c), 0x0100);
      ASSERT_EQ(buffer(c * 2048u), std::vector<uint8_t>(img.begin() + s * 2048, img.begin() + (s + c) * 2048))
          << "sector " << s;
    }
    EXPECT_EQ(read_long(1, n, 1), 0x8108);
    EXPECT_EQ(read_long(1, n - 1, 2), 0x8108) << "a read running off the end fails as a whole";
  }
}

TEST_F(CdromTest, ReadLongFromCueWithRawDataAndAudio) {
  temp_dir tmp;
  iso_options o;
  o.volume_id = "CUEDISC";
  auto cooked = build_iso(iso_node::directory("", {iso_node::file("X.TXT", "x")}), o).bytes;
  tmp.write("data.bin", to_raw_mode1(cooked));
  tmp.write("audio.bin", std::vector<uint8_t>(2352 * 600, 0x5A));  // 8 seconds
  std::string cue = tmp.write("disc.cue",
                              "FILE \"data.bin\" BINARY\n"
                              "  TRACK 01 MODE1/2352\n"
                              "    INDEX 01 00:00:00\n"
                              "FILE \"audio.bin\" BINARY\n"
                              "  TRACK 02 AUDIO\n"
                              "    PREGAP 00:02:00\n"
                              "    INDEX 01 00:00:00\n");
  auto d = open_disc(cue);
  uint32_t data_len = uint32_t(cooked.size() / 2048);
  ASSERT_EQ(d->tracks().size(), 2u);
  // The two-second pregap is 150 sectors that neither file contains, yet it takes up room on the
  // disc and pushes the audio's start back.
  EXPECT_EQ(d->tracks()[1].start, data_len + 150);
  drv->unit(0).insert(d);

  ASSERT_EQ(ioctl(0, {0x0A}, 7), 0x0100);
  EXPECT_EQ(m.rd8(blk + 1), 1);
  EXPECT_EQ(m.rd8(blk + 2), 2);
  ASSERT_EQ(ioctl(0, {0x0B, 2}, 7), 0x0100);
  EXPECT_EQ(m.rd8(blk + 6), 0x00);
  // One 150 is the pregap, the other the offset between logical and Red Book addresses.
  uint32_t a = data_len + 150 + 150;
  EXPECT_EQ(block32(2), msf(uint8_t(a / 4500), uint8_t(a / 75 % 60), uint8_t(a % 75)));

  ASSERT_EQ(read_long(0, 16, 2), 0x0100);
  EXPECT_EQ(buffer(4096), std::vector<uint8_t>(cooked.begin() + 16 * 2048, cooked.begin() + 18 * 2048))
      << "the user bytes at offset 16 of each raw sector";
  EXPECT_EQ(read_long(0, data_len + 150 + 10, 1), 0x8108) << "audio";
  EXPECT_EQ(read_long(0, data_len + 10, 1), 0x8108) << "pregap";
}

TEST_F(CdromTest, NotReadyAndBadModes) {
  auto d = labelled_disc("A");
  cd_unit& u = drv->unit(0);
  // A marker the disc image would overwrite. It is checked once after all the failing reads, so a
  // write by any of them would show.
  m.write(buf, std::vector<uint8_t>(2048, 0xCC).data(), 2048);
  EXPECT_EQ(read_long(0, 16, 1), 0x8102) << "no disc";
  EXPECT_EQ(ioctl(0, {0x0A}, 7), 0x8102);
  EXPECT_EQ(ioctl(0, {0x0B, 1}, 7), 0x8102);
  u.insert(d);
  u.door_open = true;
  EXPECT_EQ(read_long(0, 16, 1), 0x8102) << "door open";
  u.door_open = false;
  EXPECT_EQ(read_long(0, 16, 1, 0, 1), 0x8103) << "raw sectors are not served";
  EXPECT_EQ(read_long(0, 16, 1, 2), 0x8103) << "no addressing mode 2";
  // 00:01:00 is frame 75, which is 75 sectors before logical sector 0. The conversion must refuse
  // it rather than wrap round to a huge sector number.
  EXPECT_EQ(read_long(0, msf(0, 1, 0), 1, 1), 0x8108) << "before 00:02:00";
  EXPECT_EQ(buffer(2048), std::vector<uint8_t>(2048, 0xCC)) << "failed reads write nothing";
  EXPECT_EQ(read_long(0, 16, 0), 0x0100) << "zero sectors";
  EXPECT_EQ(buffer(2048), std::vector<uint8_t>(2048, 0xCC));
}

TEST_F(CdromTest, FaultsFailChosenRequestsThenLetThemThrough) {
  auto d = labelled_disc("A");
  drv->unit(0).insert(d);
  drv->unit(1).insert(d);
  // A fault is a predicate on the decoded request, the error code to return and how many times to
  // fail. The code lands in the low byte of the status: 0Bh gives 810Bh.
  drv->faults.push_back({[](const cd_request& q) { return q.command == 0x80 && q.start == 16; }, 0x0B, 1});
  EXPECT_EQ(read_long(1, 17, 1), 0x0100) << "not matched";
  EXPECT_EQ(read_long(0, 16, 1), 0x810B);
  EXPECT_EQ(read_long(0, 16, 1), 0x0100) << "fails once only";
  EXPECT_EQ(label_of(buffer(2048).data()).substr(0, 1), "A");
  // A used-up fault stays in the list with its counter at 0 and no longer matches, so a later
  // fault for the same request can take over.
  EXPECT_EQ(drv->faults[0].times, 0);

  // A failed device-status request that still fills the block, and one
  // that leaves it alone.
  drv->unit(0).eject();
  drv->faults.push_back({[](const cd_request& q) { return q.ioctl_code == 6; }, 0x02, 1, true});
  EXPECT_EQ(ioctl(0, {0x06, 0, 0, 0, 0}, 5), 0x8102);
  EXPECT_EQ(block32(1) & 0x0800, 0x0800u);
  // Without the fourth field the block is left alone, hence the zero below. This fault fails two
  // requests and the third succeeds.
  drv->faults.push_back({[](const cd_request& q) { return q.ioctl_code == 6; }, 0x0C, 2});
  EXPECT_EQ(ioctl(0, {0x06, 0, 0, 0, 0}, 5), 0x810C);
  EXPECT_EQ(block32(1), 0u);
  EXPECT_EQ(ioctl(0, {0x06, 0, 0, 0, 0}, 5), 0x810C);
  EXPECT_EQ(ioctl(0, {0x06, 0, 0, 0, 0}, 5), 0x0100);

  // times -1: every matching request, until the test removes the fault.
  drv->faults = {{[](const cd_request& q) { return q.unit == 1; }, 0x0F, -1}};
  // Five failures in a row show that -1 is not counted down.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_long(1, 16, 1), 0x810F);
  drv->faults.clear();
  EXPECT_EQ(read_long(1, 16, 1), 0x0100);
}

TEST_F(CdromTest, BeforeRequestSwapsDiscsBetweenRequests) {
  auto a = labelled_disc("DISC_A"), b = labelled_disc("DISC_B");
  cd_unit& u = drv->unit(0);
  u.insert(a);
  int seen = 0;
  // The hook runs before its unit serves the request, so a disc inserted here is the one that
  // request reads. The requests to unit 0 are a media query, a read, the read that triggers the
  // swap, and another media query.
  u.before_request = [&](cd_unit& self, const cd_request& q) {
    if (++seen == 3) {
      EXPECT_EQ(q.command, 0x80);
      self.insert(b);  // swapped right before the third request
    }
  };
  ASSERT_EQ(ioctl(0, {0x09}, 2), 0x0100);
  EXPECT_EQ(m.rd8(blk + 1), 0x01);  // in the drive at boot: the driver knows it
  ASSERT_EQ(read_long(0, 16, 1), 0x0100);
  EXPECT_EQ(label_of(buffer(2048).data()).substr(0, 6), "DISC_A");
  ASSERT_EQ(read_long(0, 16, 1), 0x0100);
  EXPECT_EQ(label_of(buffer(2048).data()).substr(0, 6), "DISC_B");
  // The read after the swap did not use up the change; it waits for the next media query.
  ASSERT_EQ(ioctl(0, {0x09}, 2), 0x0100);
  EXPECT_EQ(m.rd8(blk + 1), 0xFF);
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(ioctl(1, {0x09}, 2), 0x0100);
  EXPECT_EQ(seen, 4) << "only requests for unit 0 reach its hook";

  // Ejecting in the hook makes that very request find no disc.
  u.before_request = [](cd_unit& self, const cd_request&) { self.eject(); };
  EXPECT_EQ(read_long(0, 16, 1), 0x8102);
}

// The drive model: what each request costs on the machine's clock. A read
// that continues the last one of its unit transfers only; one elsewhere
// seeks first, 1 ms per 1,000 sectors of distance, between 10 and 150 ms;
// the transfer runs at 8x, 1,228,800 bytes a second; everything else,
// failed reads included, is a 1 ms round trip; a tray takes 2 s.
TEST_F(CdromTest, RequestsCostTheDriveModelsTime) {
  auto big = labelled_disc("BIG", 300'000);
  drv->unit(0).insert(big);
  uint64_t at = m.clock.now_ps();
  // Returns the microseconds since the previous call and moves the mark, so each call measures
  // only what ran in between. The division drops any fraction.
  auto device_us = [&] {  // time since the last look, without the stubs' instructions
    uint64_t ps = m.clock.now_ps() - at;
    at = m.clock.now_ps();
    return ps / 1'000'000;
  };
  m.clock.set_instructions_per_second(1'000'000'000'000ull);  // 1 ps each: out of the sums
  struct cost_case {
    const char* what;
    std::function<uint16_t()> request;
    uint64_t us;
  };
  // The order matters, as the head stays where the last good read ended. One sector takes 2,048 /
  // 1,228,800 s, about 1,666.7 us. After sectors 1 to 3 the head is at 4, so 2,004 is 2,000
  // sectors away: 2 ms, raised to 10. From 50,002 to 250,002 is 200 ms, cut to 150.
  const cost_case cases[] = {
      {"IOCTL", [&] { return ioctl(0, {0x09}, 2); }, 1'000},
      {"READ LONG of sector 0 where the head rests: the transfer", [&] { return read_long(0, 0, 1); }, 1'666},
      {"the next 3 sectors, continuing", [&] { return read_long(0, 1, 3); }, 5'000},
      {"2,000 sectors on: the shortest seek", [&] { return read_long(0, 2'004, 1); }, 10'000 + 1'666},
      {"back to sector 0: a seek still takes 10 ms", [&] { return read_long(0, 0, 1); }, 10'000 + 1'666},
      {"50,000 sectors on", [&] { return read_long(0, 50'001, 1); }, 50'000 + 1'666},
      {"200,000 sectors on: the longest seek", [&] { return read_long(0, 250'002, 1); }, 150'000 + 1'666},
      {"a failed READ LONG: a round trip", [&] { return read_long(0, 400'000, 1); }, 1'000},
      {"the read after it continues the last good one", [&] { return read_long(0, 250'003, 1); }, 1'666},
      {"a disc taken out",
       [&] {
         // Ejecting moves the clock by itself with no request sent; the status returned only
         // satisfies the function type.
         drv->unit(0).eject();
         return uint16_t(0x0100);
       },
       2'000'000},
  };
  // Moves the mark to now, so time spent before the first case is not charged to it.
  device_us();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.request();
    uint64_t us = device_us();
    EXPECT_GE(us, c.us);
    EXPECT_LE(us, c.us + 1);  // rounding of the transfer and of the stubs
  }
  drv->timing.request_us = 3'000;
  ioctl(0, {0x09}, 2);
  // Dividing by 10 accepts 3,000 to 3,009 us, leaving room for small overheads.
  EXPECT_EQ(device_us() / 10, 300u) << "the model's figures are knobs";
}

TEST_F(CdromTest, LogRecordsDecodedRequests) {
  drv->unit(0).insert(labelled_disc("A"));
  ioctl(0, {0x0B, 1}, 7);
  // 00:02:17 is frame 167, and 167 - 150 = 17, the start the log must show. The count stays in
  // sectors.
  read_long(0, msf(0, 2, 17), 3, 1);
  // Unit 1 is empty, so this read fails with 8102h. It is still logged, and reads() counts it: two
  // in all, one for unit 0.
  read_long(1, 5, 1);
  header(13, 0, 0x0D);
  send();
  ASSERT_EQ(drv->log.size(), 4u);
  cd_request want_ioctl;
  want_ioctl.command = 3;
  want_ioctl.ioctl_code = 0x0B;
  want_ioctl.track = 1;
  want_ioctl.count = 7;
  want_ioctl.transfer = blk;
  want_ioctl.status = 0x0100;
  // The whole record is compared, so fields not set above must hold their defaults in the log as
  // well.
  EXPECT_EQ(drv->log[0], want_ioctl);
  cd_request want_read;
  want_read.command = 0x80;
  want_read.addr_mode = 1;
  want_read.start = 17;
  want_read.count = 3;
  want_read.transfer = buf;
  want_read.status = 0x0100;
  EXPECT_EQ(drv->log[1], want_read);
  EXPECT_EQ(drv->log[2].unit, 1);
  EXPECT_EQ(drv->log[2].status, 0x8102);
  EXPECT_EQ(drv->log[3].command, 0x0D);
  EXPECT_EQ(drv->reads(), 2u);
  EXPECT_EQ(drv->reads(0), 1u);
  EXPECT_EQ(drv->count(3), 1u);
  EXPECT_EQ(drv->count(3, 1), 0u);
}

TEST_F(CdromTest, GuardedTransfersStopAtForeignMemory) {
  drv->unit(0).insert(labelled_disc("A"));
  drv->guard_transfers = true;
  // Just one sector of the buffer and five bytes of the block are opened. The request header is in
  // neither range, yet its status word is still written: the guard covers the transfers, not the
  // header.
  m.allow_writes(buf, buf + 2048, "sector buffer");
  m.allow_writes(blk, blk + 5, "control block");
  EXPECT_EQ(read_long(0, 16, 1), 0x0100);
  EXPECT_EQ(ioctl(0, {0x06, 0, 0, 0, 0}, 5), 0x0100);
  m.write(buf + 2048, std::vector<uint8_t>(2048, 0xCC).data(), 2048);
  EXPECT_THROW(read_long(0, 16, 2), guest_fault) << "the second sector falls outside the buffer";
  EXPECT_EQ(buffer(4096)[2048], 0xCC);
  // Code 0Bh answers with 7 bytes, two more than the block's range allows, while the 5-byte device
  // status above fitted exactly.
  EXPECT_THROW(ioctl(0, {0x0B, 1}, 7), guest_fault);
  // Turning the guard off on the machine is enough; the driver's own guard_transfers is still set.
  m.guard_enabled = false;
  EXPECT_EQ(read_long(0, 16, 2), 0x0100);
}

// With no strategy call there is no request address to work on, so the interrupt entry has to
// raise a fault instead of using a made-up one, and nothing may be logged.
TEST(CdromDriver, InterruptBeforeStrategyIsAFault) {
  machine m;
  m.set_cpu(make_stub_cpu());
  m.set_trap(0x0070, 0x0000);
  cdrom_driver d(m, drv_seg, "MSCD001", 1);
  cpu_regs r;
  r.ss = 0x0900;
  r.set_sp(0xFFF0);
  EXPECT_THROW(m.call_far(drv_seg, m.rd16(d.header_lin() + 8), r), guest_fault);
  EXPECT_TRUE(d.log.empty());
}

TEST_F(CdromTest, TwoDriversKeepTheirOwnRequests) {
  // The second driver starts on the first paragraph after the first one, so their headers and
  // entry stubs do not overlap.
  cdrom_driver second(m, drv_seg + cdrom_driver::paras_needed, "MSCD002", 1);
  second.guard_transfers = false;
  second.unit(0).insert(labelled_disc("SECOND"));
  drv->unit(0).insert(labelled_disc("FIRST"));
  // A request through the second driver's entries reaches only its disc
  // and its log.
  header(27, 0, 0x80);
  // Only the segment is needed, since header() left the buffer offset, the address mode and the
  // data mode at zero.
  m.wr16(rq + 16, buf_seg);
  m.wr16(rq + 18, 1);
  m.wr32(rq + 20, 16);
  uint32_t h = second.header_lin();
  cpu_regs r;
  r.es = rq_seg;
  r.ss = 0x0900;
  r.set_sp(0xFFF0);
  // The entries are called directly because send() goes through drv. Both drives hold a disc and
  // the request names unit 0, so only the entry that was called decides which disc answers.
  m.call_far(second.header_seg(), m.rd16(h + 6), r);
  m.call_far(second.header_seg(), m.rd16(h + 8), r);
  EXPECT_EQ(m.rd16(rq + 3), 0x0100);
  EXPECT_EQ(label_of(buffer(2048).data()).substr(0, 6), "SECOND");
  EXPECT_EQ(second.reads(), 1u);
  EXPECT_EQ(drv->reads(), 0u);
  EXPECT_EQ(m.rd8(h + 0x15), 1);
}

}  // namespace
}  // namespace rig
