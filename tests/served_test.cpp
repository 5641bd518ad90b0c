// Each name serves its own file: discs laid out so that a lookup which slips
// (one sector too far, the wrong record of a pair, a stale directory number,
// the path table of another drive or of the previous disc) would serve a
// file that exists, only not the one asked for. Seen through DOS's own
// calls, on both backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dos_scenario.h"
#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "rig/images/disc.h"

namespace {

using namespace vtx_test;
using rig::iso_node;
using rig::iso_options;

std::string text_of(rig::dos_api& dos, const std::string& path) {
  auto r = dos.read_file(path);
  EXPECT_TRUE(r.ok) << path << ": error " << r.error;
  return std::string(r.value.begin(), r.value.end());
}

std::string numbered(const char* fmt, int i) {
  char n[32];
  std::snprintf(n, sizeof n, fmt, i);
  return n;
}

uint32_t sectors_of(const rig::iso_extent& e) { return (e.size + 2047) / 2048; }

class Served : public on_both {};
VTX_ON_BOTH(Served);

// BIG's records fill five sectors; NEXT is recorded in the very next sector
// and holds names that sort behind every name of BIG. A lookup of such a
// name in BIG ends at BIG's last sector, whether it starts there (the name
// before was BIG's last, so that sector is held) or bisects from the middle:
// it answers "not found", never NEXT's file.
TEST_P(Served, ABisectionStaysWithinItsDirectory) {
  std::vector<iso_node> big;
  for (int i = 0; i < 200; ++i) big.push_back(iso_node::file(numbered("F%04d.TXT", i), "big " + std::to_string(i)));
  rig::built_iso img = rig::build_iso(iso_node::directory(
      "", {iso_node::directory("BIG", big),
           iso_node::directory("NEXT", {iso_node::file("F9999.TXT", "next"), iso_node::file("G.TXT", "next"),
                                        iso_node::file("ZZZ.TXT", "next")})}));
  const rig::iso_extent b = img.where.at("/BIG"), n = img.where.at("/NEXT");
  ASSERT_GT(sectors_of(b), 2u) << "large enough to be bisected";
  ASSERT_EQ(b.lba + sectors_of(b), n.lba) << "NEXT follows BIG on the disc";
  struct probe {
    const char* name;
    bool held_last;  // BIG's last sector is in the buffer when the lookup starts
  };
  const probe probes[] = {{"ZZZ.TXT", true}, {"ZZZ.TXT", false},  {"G.TXT", true},
                          {"G.TXT", false},  {"F9999.TXT", true}, {"F9999.TXT", false}};
  for (const auto& c : probes) {
    SCOPED_TRACE(std::string(c.name) + (c.held_last ? ", BIG's last sector held" : ", from the middle"));
    cd_pc x(config(), img.bytes, false);
    ASSERT_TRUE(x.mounted);
    if (c.held_last) {
      ASSERT_TRUE(x.dos.getattr("D:\\BIG\\F0199.TXT").ok);
    }
    std::string path = std::string("D:\\BIG\\") + c.name;
    size_t mark = x.drv.log.size();
    auto a = x.dos.getattr(path);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, 2);
    for (uint32_t s : x.reads(mark)) {
      EXPECT_FALSE(s >= n.lba && s < n.lba + sectors_of(n)) << "read NEXT's sector " << s;
    }
    auto h = x.dos.open(path);
    EXPECT_FALSE(h.ok) << "opened NEXT's file";
    EXPECT_EQ(h.error, 2);
    auto f = x.dos.find_first(path, 0);
    EXPECT_FALSE(f.ok) << "found " << f.value.name;
    EXPECT_EQ(f.error, 18);
    EXPECT_EQ(text_of(x.dos, "D:\\NEXT\\" + std::string(c.name)), "next");
  }
}

// An associated record beside its file, in a directory large enough to be
// bisected: the associated record is recorded first under the same name, at
// every place in a sector (first, last, in between, one sector's last with
// the file first in the next). The name always serves the file: its size,
// its data, one entry in a listing.
TEST_P(Served, AnAssociatedRecordIsNeverServedForItsFile) {
  std::vector<iso_node> big;
  std::vector<std::string> paired;
  for (int i = 0; i < 160; ++i) {
    std::string name = numbered("F%04d.TXT", i);
    if (i % 7 == 3) {
      iso_node assoc = iso_node::file(name, "associated record of " + name + ", longer than the file");
      assoc.flags = 0x04;
      big.push_back(assoc);
      paired.push_back(name);
    }
    big.push_back(iso_node::file(name, "file " + name));
  }
  rig::built_iso img = rig::build_iso(iso_node::directory("", {iso_node::directory("BIG", big)}));
  ASSERT_GT(sectors_of(img.where.at("/BIG")), 2u);
  cd_pc x(config(), img.bytes, false);
  ASSERT_TRUE(x.mounted);
  for (const std::string& name : paired) {
    SCOPED_TRACE(name);
    const std::string path = "D:\\BIG\\" + name, want = "file " + name;
    auto found = x.dos.list(path, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size, want.size());
    EXPECT_EQ(text_of(x.dos, path), want);
  }
  // Again with each name's sector already held: the lookup starts there.
  for (const std::string& name : paired) {
    SCOPED_TRACE(name + ", its sector held");
    const std::string path = "D:\\BIG\\" + name;
    ASSERT_TRUE(x.dos.find_first(path, 0).ok);
    EXPECT_EQ(text_of(x.dos, path), "file " + name);
  }
}

// A and B both hold SUB\DEEP\F.TXT. B's path is looked up through the path
// table (its directories take cache records with their table numbers), then
// enough other names to make the cache give those records to new entries,
// then A\SUB is found as a last name (in A's records, not through the
// table). A\SUB\DEEP\F.TXT is A's file whichever record A\SUB was given.
TEST_P(Served, ACacheRecordTakenAgainKeepsNoDirectoryNumber) {
  std::vector<iso_node> root;
  auto deep = [](const std::string& text) {
    return iso_node::directory("SUB", {iso_node::directory("DEEP", {iso_node::file("F.TXT", text)})});
  };
  root.push_back(iso_node::directory("A", {deep("A's file")}));
  root.push_back(iso_node::directory("B", {deep("B's file")}));
  for (int i = 0; i < 12; ++i) root.push_back(iso_node::file(numbered("X%02d.TXT", i), "x"));
  auto img = rig::build_iso(iso_node::directory("", root)).bytes;
  for (int others = 0; others <= 12; ++others) {
    SCOPED_TRACE(std::to_string(others) + " other names between");
    cd_pc x(config(), img, false);
    ASSERT_TRUE(x.mounted);
    EXPECT_EQ(text_of(x.dos, "D:\\B\\SUB\\DEEP\\F.TXT"), "B's file");
    for (int i = 0; i < others; ++i) ASSERT_TRUE(x.dos.getattr("D:\\" + numbered("X%02d.TXT", i)).ok);
    auto sub = x.dos.getattr("D:\\A\\SUB");
    ASSERT_TRUE(sub.ok) << sub.error;
    EXPECT_EQ(sub.value, 0x10);
    EXPECT_EQ(text_of(x.dos, "D:\\A\\SUB\\DEEP\\F.TXT"), "A's file");
    EXPECT_EQ(text_of(x.dos, "D:\\B\\SUB\\DEEP\\F.TXT"), "B's file");
  }
}

// Two units, D: and E:, with path tables laid out so that D:'s record 2
// ends where E:'s record 3 does: a lookup on E: that went on from where D:'s
// last table lookup stopped would count E:'s records wrongly, give P1\Q the
// number of P2 and then find P2's R for P1\Q's. Each drive's table lookups
// start from its own table.
TEST_P(Served, EachDriveLooksUpInItsOwnPathTable) {
  rig::built_iso d_img =
      rig::build_iso(iso_node::directory("", {iso_node::directory("ABCDEFGH.IJK", {iso_node::file("F.TXT", "on D")})}));
  rig::built_iso e_img = rig::build_iso(iso_node::directory(
      "", {iso_node::directory(
               "P1", {iso_node::directory("Q", {iso_node::directory("R", {iso_node::file("F.TXT", "P1's")})})}),
           iso_node::directory("P2", {iso_node::directory("R", {iso_node::file("F.TXT", "P2's")})})}));
  // Records: 1 root, 2 P1, 3 P2, 4 Q (below 2), 5 R (below 3), 6 R (below 4).
  ASSERT_EQ(e_img.path_records.size(), 6u);
  ASSERT_EQ(d_img.path_table_size, e_img.path_records[3]) << "D:'s record 2 ends where E:'s record 3 does";
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 2);
  drv.unit(0).insert(rig::make_iso_disc(d_img.bytes));
  drv.unit(1).insert(rig::make_iso_disc(e_img.bytes));
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  rig::dos_api dos(p);
  ASSERT_TRUE(dos.getattr("E:\\P1").ok);
  ASSERT_TRUE(dos.getattr("D:\\ABCDEFGH.IJK").ok);
  EXPECT_EQ(text_of(dos, "E:\\P1\\Q\\R\\F.TXT"), "P1's");
  EXPECT_EQ(text_of(dos, "D:\\ABCDEFGH.IJK\\F.TXT"), "on D");
  EXPECT_EQ(text_of(dos, "E:\\P2\\R\\F.TXT"), "P2's");
}

// A swap to a disc whose path table lies in another sector (one disc has a
// supplementary descriptor before the terminator, the other not): the first
// lookup on the new disc reads the new disc's table, goes from level to
// level through it (the directories on the way are not read) and serves the
// new disc's file.
TEST_P(Served, AMountForgetsThePathTableOfThePreviousDisc) {
  auto disc = [](const std::string& text, bool extra) {
    iso_options o;
    if (extra) o.extra_descriptors = {2};
    return rig::build_iso(
        iso_node::directory(
            "", {iso_node::directory(
                    "A", {iso_node::directory("B", {iso_node::directory("C", {iso_node::file("F.TXT", text)})})})}),
        o);
  };
  for (bool old_extra : {true, false}) {
    SCOPED_TRACE(old_extra ? "the old disc's table lies further in" : "the new disc's table lies further in");
    rig::built_iso old_img = disc("old disc", old_extra), new_img = disc("new disc", !old_extra);
    ASSERT_NE(old_img.path_table_l, new_img.path_table_l);
    cd_pc x(config(), old_img.bytes, false);
    ASSERT_TRUE(x.mounted);
    EXPECT_EQ(text_of(x.dos, "D:\\A\\B\\C\\F.TXT"), "old disc");
    x.drv.unit(0).insert(rig::make_iso_disc(new_img.bytes));
    size_t mark = x.drv.log.size();
    EXPECT_EQ(text_of(x.dos, "D:\\A\\B\\C\\F.TXT"), "new disc");
    std::vector<uint32_t> read = x.reads(mark);
    EXPECT_NE(std::count(read.begin(), read.end(), new_img.path_table_l), 0) << testing::PrintToString(read);
    for (const char* on_the_way : {"/A", "/A/B"})
      EXPECT_EQ(std::count(read.begin(), read.end(), new_img.where.at(on_the_way).lba), 0)
          << on_the_way << " read: " << testing::PrintToString(read);
  }
}

}  // namespace
