// Discs as DOS programs meet them: which volume each letter serves, what a
// disc change, an unreadable descriptor or an odd descriptor does, seen
// through DOS's own file calls, on both backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;
using rig::iso_options;

std::vector<uint8_t> disc_with(const std::string& file, const std::string& text, iso_options o = {}) {
  return rig::build_iso(iso_node::directory("", {iso_node::file(file, text)}), o).bytes;
}

std::string text_of(rig::dos_api& dos, const std::string& path) {
  auto r = dos.read_file(path);
  EXPECT_TRUE(r.ok) << path << ": error " << r.error;
  return std::string(r.value.begin(), r.value.end());
}

class Media : public on_both {};
VTX_ON_BOTH(Media);

// Two drivers with their own names and discs: every request of a letter goes
// to its own driver, and each letter reads its own disc.
TEST_P(Media, TwoDriversServeTheirOwnLetters) {
  rig::pc p(config());
  auto& a = p.add_cdrom("CDA", 1);
  auto& b = p.add_cdrom("CDB", 1);
  a.unit(0).insert(rig::make_iso_disc(disc_with("ONE.TXT", "first driver")));
  b.unit(0).insert(rig::make_iso_disc(disc_with("TWO.TXT", "second driver")));
  ASSERT_EQ(p.run("/D:CDA /D:CDB").exit_code, 0);
  rig::dos_api dos(p);
  a.log.clear(), b.log.clear();
  EXPECT_EQ(text_of(dos, "E:\\TWO.TXT"), "second driver");
  EXPECT_TRUE(a.log.empty());
  size_t b_requests = b.log.size();
  EXPECT_GT(b_requests, 0u);
  EXPECT_EQ(text_of(dos, "D:\\ONE.TXT"), "first driver");
  EXPECT_EQ(b.log.size(), b_requests);
  EXPECT_EQ(dos.open("D:\\TWO.TXT").error, 2);
  EXPECT_EQ(dos.open("E:\\ONE.TXT").error, 2);
}

// A driver may leave bytes of its own in a request header it has answered
// (here the reserved bytes and READ LONG's addressing-mode byte): each
// request goes out with only its own fields set, so a READ LONG still asks
// for HSG addresses and the disc reads as recorded, from the mount at
// start-up on.
TEST_P(Media, BytesADriverLeftInARequestReachNoLaterRequest) {
  rig::pc p(config());
  auto& d = p.add_cdrom("MSCD001", 1);
  d.scribble_header = true;
  d.unit(0).insert(rig::make_iso_disc(disc_with("ONE.TXT", "read as recorded")));
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  rig::dos_api dos(p);
  EXPECT_EQ(text_of(dos, "D:\\ONE.TXT"), "read as recorded");
  size_t reads = 0;
  for (const auto& q : d.log)
    if (q.command == 128) {
      ++reads;
      EXPECT_EQ(q.addr_mode, 0);
      EXPECT_EQ(q.status & 0x8000, 0) << "sector " << q.start;
    }
  EXPECT_GT(reads, 1u);
}

// Two letters on one unit (the same driver named twice, or a /N letter
// beyond the driver's units): a disc change seen through one of them is
// seen through the other, whichever of the two meets it first, whether the
// driver answered "changed" or "don't know" (then "unchanged" again, as it
// answers the other letter's next question; the discs then differ in their
// labels, as a driver that cannot tell leaves the descriptor to tell).
TEST_P(Media, TheSameUnitTwiceSeesOneDiscChange) {
  struct row {
    const char* args;
    std::string first;  // the letter that meets the change
    std::string other;
  } rows[] = {
      {"/D:MSCD001 /D:MSCD001", "D:", "E:"},
      {"/D:MSCD001 /D:MSCD001", "E:", "D:"},
      {"/D:MSCD001 /N:2", "D:", "E:"},
      {"/D:MSCD001 /N:2", "E:", "D:"},
  };
  for (rig::media_report report : {rig::media_report::changed, rig::media_report::dont_know})
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.args) + ", the change met on " + r.first +
                   (report == rig::media_report::changed ? ", changed" : ", don't know"));
      iso_options old_o, new_o;
      if (report == rig::media_report::dont_know) old_o.volume_id = "OLD", new_o.volume_id = "NEW";
      rig::pc p(config());
      auto& drv = p.add_cdrom("MSCD001", 1);
      drv.unit(0).insert(rig::make_iso_disc(disc_with("OLD.TXT", "old disc", old_o)));
      ASSERT_EQ(p.run(r.args).exit_code, 0);
      rig::dos_api dos(p);
      EXPECT_EQ(text_of(dos, "D:\\OLD.TXT"), "old disc");
      EXPECT_EQ(text_of(dos, "E:\\OLD.TXT"), "old disc");
      drv.unit(0).insert(rig::make_iso_disc(disc_with("NEW.TXT", "new disc", new_o)));
      drv.unit(0).next_media = report;
      EXPECT_EQ(text_of(dos, r.first + "\\NEW.TXT"), "new disc");  // takes the change
      EXPECT_EQ(dos.open(r.other + "\\OLD.TXT").error, 2);
      EXPECT_EQ(text_of(dos, r.other + "\\NEW.TXT"), "new disc");
      EXPECT_EQ(dos.open(r.first + "\\OLD.TXT").error, 2);
    }
}

// A driver whose very first media answer is "unchanged": the mount at
// start-up must not wait for a change.
TEST_P(Media, StartUpMountsWhateverTheFirstMediaAnswer) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  drv.unit(0).insert(rig::make_iso_disc(disc_with("A.TXT", "mounted")));
  drv.unit(0).next_media = rig::media_report::unchanged;
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  rig::dos_api dos(p);
  EXPECT_EQ(text_of(dos, "D:\\A.TXT"), "mounted");
}

// A driver that looked at its disc when it was loaded answers its first
// media query "unchanged" (the rig's driver does so for a disc present at
// boot). A letter that start-up did not mount (no /D, or a /N letter beyond
// the driver's units) is mounted at its first media check all the same.
TEST_P(Media, ALetterNeverMountedIsMountedAtItsFirstCheck) {
  struct row {
    const char* args;
    const char* path;  // a file on the letter start-up did not mount
  } rows[] = {
      {"", "D:\\A.TXT"},
      {"/N:2", "E:\\A.TXT"},
      {"/D:MSCD001 /N:2", "E:\\A.TXT"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    rig::pc p(config());
    auto& drv = p.add_cdrom("MSCD001", 1);
    drv.unit(0).insert(rig::make_iso_disc(disc_with("A.TXT", "first use")));
    EXPECT_EQ(p.run(r.args).exit_code, 0);
    rig::dos_api dos(p);
    std::string dir = std::string(r.path).substr(0, 3) + "*.*";
    auto listed = dos.list(dir, 0);
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.empty() ? "" : listed[0].name, "A.TXT");
    EXPECT_EQ(text_of(dos, r.path), "first use");
    EXPECT_EQ(text_of(dos, "D:\\A.TXT"), "first use");
  }
}

// After a disc change whose descriptor cannot be read, the request fails
// with the driver's error, and the next one mounts the disc.
TEST_P(Media, AnUnreadableDescriptorIsReadAgainAtTheNextRequest) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  drv.unit(0).insert(rig::make_iso_disc(disc_with("OLD.TXT", "old")));
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  rig::dos_api dos(p);
  drv.unit(0).insert(rig::make_iso_disc(disc_with("NEW.TXT", "new")));
  drv.faults.push_back({[](const rig::cd_request& q) { return q.command == 128 && q.start == 16; }, 0x0B, 2});
  auto first = dos.open("D:\\NEW.TXT");
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(dos.last_error().code, 19 + 0x0B);  // read fault
  EXPECT_EQ(text_of(dos, "D:\\NEW.TXT"), "new");
}

// Only 2048-byte logical blocks are what a CD carries: a descriptor that
// records another size is not a volume the program can read.
TEST_P(Media, OtherBlockSizesAreNotRecognised) {
  for (uint16_t block : {512, 1024, 4096, 0}) {
    SCOPED_TRACE(block);
    rig::pc p(config());
    auto& drv = p.add_cdrom("MSCD001", 1);
    iso_options o;
    o.block_size_field = block;
    drv.unit(0).insert(rig::make_iso_disc(disc_with("A.TXT", "a", o)));
    ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
    rig::dos_api dos(p);
    EXPECT_FALSE(dos.open("D:\\A.TXT").ok);
    EXPECT_FALSE(dos.chdir("D:\\").ok);
    rig::disk_space s = dos.disk_free(4);
    EXPECT_EQ(s.cx, 2048);  // never 0, which a program would divide by
  }
}

// A volume identifier padded with NULs instead of blanks.
TEST_P(Media, ANulPaddedVolumeIdentifier) {
  auto img = disc_with("A.TXT", "a");
  for (int i = 40; i < 72; ++i) img[16 * 2048 + size_t(i)] = 0;
  std::string id = "NULPAD";
  std::copy(id.begin(), id.end(), img.begin() + 16 * 2048 + 40);
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  drv.unit(0).insert(rig::make_iso_disc(img));
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  dir_entry root = drive(p, 0).root;
  EXPECT_EQ(std::string(root.name, 11), std::string("NULPAD\0\0\0\0\0", 11));
  rig::dos_api dos(p);
  auto label = dos.find_first("D:\\*.*", 0x08);
  ASSERT_TRUE(label.ok);
  EXPECT_EQ(label.value.name, "NULPAD");
  // The entry the redirector left for DOS is blank-padded, as DOS names are.
  EXPECT_EQ(p.mach().read_str(p.kernel().sda_field("found"), 11), "NULPAD     ");
  EXPECT_EQ(label.value.attr, 0x08);
  EXPECT_EQ(text_of(dos, "D:\\A.TXT"), "a");
}

// A file opened on a disc that has since left the drive is refused, never
// read from the disc that came (where its sectors would hold other data);
// the same disc put back, or a driver that cannot tell, keeps it readable.
// Discs are told apart by their volume descriptors (a real one records the
// moment the volume was made; here the labels differ).
TEST_P(Media, AFileOfADiscThatLeftIsNotReadFromTheNext) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  iso_options first, second;
  first.volume_id = "FIRST";
  second.volume_id = "SECOND";
  auto old_disc = rig::make_iso_disc(disc_with("A.TXT", "old contents", first));
  drv.unit(0).insert(old_disc);
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  rig::dos_api dos(p);

  auto h = dos.open("D:\\A.TXT");
  ASSERT_TRUE(h.ok);
  drv.unit(0).insert(rig::make_iso_disc(disc_with("A.TXT", "new contents", second)));  // same layout
  auto stale = dos.read(h.value, 100);
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(dos.last_error().code, 34);  // invalid disk change
  EXPECT_FALSE(dos.read(h.value, 100).ok) << "and stays refused after the new disc is mounted";
  EXPECT_TRUE(dos.close(h.value).ok);
  EXPECT_EQ(text_of(dos, "D:\\A.TXT"), "new contents");

  auto again = dos.open("D:\\A.TXT");
  ASSERT_TRUE(again.ok);
  drv.unit(0).insert(rig::make_iso_disc(disc_with("A.TXT", "new contents", second)));  // the same disc again
  drv.unit(0).steady_media = rig::media_report::dont_know;
  auto same = dos.read(again.value, 100);
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_EQ(std::string(same.value.begin(), same.value.end()), "new contents");
  EXPECT_TRUE(dos.close(again.value).ok);
}

// The media check's requests (not the track list of a mount).
size_t ioctls_since(const rig::cdrom_driver& drv, size_t mark) {
  size_t n = 0;
  for (size_t i = mark; i < drv.log.size(); ++i) {
    const rig::cd_request& q = drv.log[i];
    n += q.command == 3 && (q.ioctl_code == 6 || q.ioctl_code == 9);  // device status, media changed
  }
  return n;
}

// A disc with a directory, so that a lookup reads directory sectors.
std::vector<uint8_t> tick_disc(const std::string& label = "TICKS") {
  iso_options o;
  o.volume_id = label;
  return rig::build_iso(iso_node::directory("", {iso_node::directory("DIR", {iso_node::file("A.TXT", "in dir")}),
                                                 iso_node::file(label + ".TXT", label)}),
                        o)
      .bytes;
}

// The media check asks the drive (device status and media changed, two
// IOCTL requests) at most once per BIOS clock tick; within the tick the
// last "unchanged" answer stands. Anything that may mean another disc ends
// the stand at once: a failed request, a "changed" or "don't know" answer,
// a drive found empty. The clock is stopped so that both calls fall in one
// tick: any tick, also tick 0 (just after midnight, or a clock that stands
// there), which an answer stands in as in any other.
TEST_P(Media, TheDriveIsAskedOncePerTickUnlessTheAnswerMayNotStand) {
  struct stand_case {
    const char* what;
    std::function<void(rig::cdrom_driver&)> before_first;   // before the first call
    std::function<void(rig::cdrom_driver&)> before_second;  // between the two
    bool second_asks;
  };
  auto fail_next_read = [](rig::cdrom_driver& d) {
    d.faults.push_back({[](const rig::cd_request& q) { return q.command == 128; }, 0x02, 1});
  };
  const stand_case cases[] = {
      {"unchanged", nullptr, nullptr, false},
      {"a failed READ LONG", fail_next_read, nullptr, true},
      {"a failed IOCTL",
       [](rig::cdrom_driver& d) {
         d.faults.push_back({[](const rig::cd_request& q) { return q.command == 3 && q.ioctl_code == 6; }, 0x02, 1});
       },
       nullptr, true},
      {"changed", [](rig::cdrom_driver& d) { d.unit(0).next_media = rig::media_report::changed; }, nullptr, true},
      {"don't know", [](rig::cdrom_driver& d) { d.unit(0).steady_media = rig::media_report::dont_know; }, nullptr,
       true},
      {"no disc, then one put in", [](rig::cdrom_driver& d) { d.unit(0).eject(); },
       [](rig::cdrom_driver& d) { d.unit(0).insert(rig::make_iso_disc(tick_disc())); }, true},
  };
  for (bool at_midnight : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (at_midnight ? ", at BIOS tick 0" : ""));
      rig::pc p(config());
      auto& drv = p.add_cdrom("MSCD001", 1);
      drv.unit(0).insert(rig::make_iso_disc(tick_disc()));
      ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
      rig::dos_api dos(p);
      ASSERT_TRUE(dos.chdir("D:\\").ok);
      p.mach().clock.advance_us(60'000);                             // a tick of its own
      if (at_midnight) p.mach().wr32(rig::sim_clock::bda_ticks, 0);  // the count went back to 0
      p.mach().clock.stop();
      if (c.before_first) c.before_first(drv);
      size_t mark = drv.log.size();
      dos.getattr("D:\\DIR\\A.TXT");
      EXPECT_EQ(ioctls_since(drv, mark), c.before_second ? 1u : 2u) << "the first call of a tick asks (an empty drive "
                                                                       "is not asked about a change)";
      if (c.before_second) c.before_second(drv);
      mark = drv.log.size();
      auto second = dos.getattr("D:\\DIR\\A.TXT");
      EXPECT_TRUE(second.ok) << second.error;
      EXPECT_EQ(ioctls_since(drv, mark), c.second_asks ? 2u : 0u);
    }
}

// With the clock running the drive is asked again in each new tick, and a
// listing of many files asks at most once per tick that passed.
TEST_P(Media, AListingAsksTheDriveAtMostOncePerTick) {
  std::vector<iso_node> dirs;
  for (int d = 0; d < 5; ++d) {
    std::vector<iso_node> files;
    for (int f = 0; f < 200; ++f) files.push_back(iso_node::file("F" + std::to_string(f) + ".TXT", "x"));
    dirs.push_back(iso_node::directory("D" + std::to_string(d), files));
  }
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  drv.unit(0).insert(rig::make_iso_disc(rig::build_iso(iso_node::directory("", dirs)).bytes));
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  rig::dos_api dos(p);
  ASSERT_TRUE(dos.chdir("D:\\").ok);
  size_t mark = drv.log.size();
  uint64_t ticks = p.mach().clock.ticks();
  size_t found = 0;
  for (int d = 0; d < 5; ++d) found += dos.list("D:\\D" + std::to_string(d) + "\\*.*").size();
  EXPECT_EQ(found, 5u * 202);  // with . and ..
  uint64_t passed = p.mach().clock.ticks() - ticks;
  EXPECT_GT(passed, 0u);
  EXPECT_LE(ioctls_since(drv, mark), 2 * (passed + 1));
  // A tick later the drive is asked again.
  p.mach().clock.advance_us(60'000);
  mark = drv.log.size();
  EXPECT_TRUE(dos.getattr("D:\\D0\\F0.TXT").ok);
  EXPECT_EQ(ioctls_since(drv, mark), 2u);
}

// A swap the clock does not see (a stopped clock, as under a program that
// hooks the timer and never chains) is seen at the next failed request:
// the drive fails the read after the change (error 0Fh, invalid disk
// change, as drivers report it), and the next call asks and mounts the new
// disc.
TEST_P(Media, ASwapUnderAStoppedClockIsSeenAfterTheNextFailure) {
  // Two discs of the same size, each with a file of three sectors, so that a
  // read of whole sectors goes to the drive (not through the sector cache)
  // and finds sectors on either disc.
  auto disc = [](const std::string& label, char fill, const std::string& other) {
    iso_options o;
    o.volume_id = label;
    o.min_sectors = 200;
    return rig::make_iso_disc(rig::build_iso(iso_node::directory("", {iso_node::file("A.TXT", std::string(6000, fill)),
                                                                      iso_node::file(other, label)}),
                                             o)
                                  .bytes);
  };
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  drv.unit(0).insert(disc("OLD", 'o', "OLD.TXT"));
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  rig::dos_api dos(p);
  auto h = dos.open("D:\\A.TXT");
  ASSERT_TRUE(h.ok);
  p.mach().clock.stop();
  size_t mark = drv.log.size();
  ASSERT_TRUE(dos.getattr("D:\\OLD.TXT").ok);  // the "unchanged" that stands in the frozen tick
  drv.unit(0).insert(disc("NEW", 'n', "NEW.TXT"));
  ASSERT_TRUE(dos.getattr("D:\\OLD.TXT").ok) << "not seen yet: the answer stands";
  EXPECT_LE(ioctls_since(drv, mark), 2u);
  drv.faults.push_back({[](const rig::cd_request& q) { return q.command == 128; }, 0x0F, 1});
  auto failed = dos.read(h.value, 4096);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(dos.last_error().code, 19 + 0x0F);
  auto stale = dos.read(h.value, 4096);
  EXPECT_FALSE(stale.ok) << "read from the new disc: "
                         << std::string(stale.value.begin(), stale.value.end()).substr(0, 8);
  EXPECT_EQ(dos.last_error().code, 34) << "the new disc is mounted: the old file is refused";
  EXPECT_EQ(text_of(dos, "D:\\NEW.TXT"), "NEW");
  EXPECT_EQ(dos.open("D:\\OLD.TXT").error, 2);
}

// A driver that always answers "don't know": the program reads the volume
// descriptor and compares the disc's mark. The same disc keeps its entry
// cache (a second lookup does not read the directory again); another disc
// is mounted.
TEST_P(Media, DontKnowKeepsTheCachesOfTheSameDiscAndMountsAnother) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  drv.unit(0).insert(rig::make_iso_disc(tick_disc("SAME")));
  drv.unit(0).steady_media = rig::media_report::dont_know;
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  rig::dos_api dos(p);
  ASSERT_TRUE(dos.getattr("D:\\SAME.TXT").ok);
  drive_rec before = drive(p, 0);
  size_t mark = drv.log.size();
  ASSERT_TRUE(dos.getattr("D:\\SAME.TXT").ok);
  std::vector<uint32_t> read;
  for (size_t i = mark; i < drv.log.size(); ++i)
    if (drv.log[i].command == 128) read.push_back(drv.log[i].start);
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.front(), 16u) << "the descriptor, read from the drive";
  EXPECT_EQ(std::count(read.begin(), read.end(), before.root.extent), 0)
      << "SAME.TXT came from the entry cache, not from the root directory";
  drive_rec after = drive(p, 0);
  EXPECT_EQ(std::memcmp(before.cache, after.cache, sizeof before.cache), 0);
  EXPECT_EQ(after.disc_tag, before.disc_tag);

  drv.unit(0).insert(rig::make_iso_disc(tick_disc("OTHER")));
  drv.unit(0).next_media.reset();  // the driver cannot tell this change either
  EXPECT_EQ(text_of(dos, "D:\\OTHER.TXT"), "OTHER");
  EXPECT_EQ(dos.open("D:\\SAME.TXT").error, 2);
  EXPECT_NE(drive(p, 0).disc_tag, before.disc_tag);
}

}  // namespace
