// The sector buffers of /M:n seen from a DOS application: what they save in
// driver reads, and that they never hand out a sector of a disc that is no
// longer in the drive.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;

// D:\A holds 80 files (several directory sectors), D:\B a few; every file
// names the disc it is on.
std::vector<uint8_t> two_dirs(const std::string& mark) {
  std::vector<iso_node> a, b;
  for (int i = 0; i < 80; ++i)
    a.push_back(iso_node::file("F" + std::to_string(i) + ".TXT", mark + " A" + std::to_string(i)));
  for (int i = 0; i < 5; ++i)
    b.push_back(iso_node::file("G" + std::to_string(i) + ".TXT", mark + " B" + std::to_string(i)));
  return rig::build_iso(iso_node::directory("", {iso_node::directory("A", a), iso_node::directory("B", b)})).bytes;
}

struct buffers_pc {
  rig::pc p;
  rig::cdrom_driver& drv;
  rig::dos_api dos;
  buffers_pc(backend be, const std::string& args, std::vector<uint8_t> image, uint32_t xms_kib = 0)
      : p(cfg(be, xms_kib)), drv(p.add_cdrom("MSCD001", 1)), dos(p) {
    drv.unit(0).insert(rig::make_iso_disc(std::move(image)));
    rig::run_result r = p.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
  static rig::pc_config cfg(backend be, uint32_t xms_kib) {
    rig::pc_config c;
    c.be = be;
    c.xms_kib = xms_kib;
    return c;
  }
  size_t read_longs(size_t from) const {
    size_t n = 0;
    for (size_t i = from; i < drv.log.size(); ++i) n += drv.log[i].command == 128;
    return n;
  }
  // Lists the whole tree and reads every file; returns the READ LONG sent.
  size_t walk_all() {
    size_t from = drv.log.size();
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      for (const auto& f : dos.list(dir + "\\*.*", 0x16)) {
        if (f.name == "." || f.name == "..") continue;
        if (f.attr & 0x10)
          walk(dir + "\\" + f.name);
        else
          EXPECT_TRUE(dos.read_file(dir + "\\" + f.name).ok) << dir << "\\" << f.name;
      }
    };
    walk("D:");
    return read_longs(from);
  }
  std::string file(const std::string& path) {
    auto v = dos.read_file(path);
    EXPECT_TRUE(v.ok) << path;
    return std::string(v.value.begin(), v.value.end());
  }
};

class Buffers : public on_both {};
VTX_ON_BOTH(Buffers);

// A directory just listed: with four buffers its sectors and the path table
// are still held, so opening and reading a small file of it costs only the
// file's own sector; with one buffer the walk reads the directory again.
TEST_P(Buffers, AWarmOpenInADirectoryJustListedReadsNoDirectorySector) {
  struct warm_case {
    const char* args;
    bool directory_read_again;
  };
  const warm_case cases[] = {{"/D:MSCD001", true}, {"/D:MSCD001 /M:4", false}, {"/D:MSCD001 /M:16", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    buffers_pc pc(GetParam(), c.args, two_dirs("ONE"));
    ASSERT_EQ(pc.dos.list("D:\\A\\*.*").size(), 82u);  // with . and ..
    size_t mark = pc.drv.log.size();
    for (const char* name : {"D:\\A\\F3.TXT", "D:\\A\\F61.TXT", "D:\\A\\F57.TXT"}) {
      auto h = pc.dos.open(name);
      ASSERT_TRUE(h.ok) << name;
      EXPECT_TRUE(pc.dos.close(h.value).ok);
    }
    size_t reads = 0;
    for (size_t i = mark; i < pc.drv.log.size(); ++i) reads += pc.drv.log[i].command == 128;
    EXPECT_EQ(reads > 0, c.directory_read_again) << reads << " READ LONG for three opens";
    EXPECT_EQ(pc.file("D:\\A\\F61.TXT"), "ONE A61");
  }
}

// Every buffer full of the first disc, then another disc of the same layout
// goes in: whatever the driver says of the change, every name is looked up
// and every file read on the new disc.
TEST_P(Buffers, ADiscSwappedUnderFullBuffersIsReadAfresh) {
  struct swap_case {
    const char* args;
    rig::media_report steady;  // what the driver answers after the change
  };
  const swap_case cases[] = {
      {"/D:MSCD001", rig::media_report::unchanged},
      {"/D:MSCD001 /X:512", rig::media_report::unchanged},
      {"/D:MSCD001 /X:512 /M:16", rig::media_report::dont_know},
      {"/D:MSCD001 /M:4", rig::media_report::unchanged},
      {"/D:MSCD001 /M:16", rig::media_report::unchanged},
      {"/D:MSCD001 /M:16", rig::media_report::dont_know},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    buffers_pc pc(GetParam(), c.args, two_dirs("OLD"), 1024);
    pc.drv.unit(0).steady_media = c.steady;
    ASSERT_EQ(pc.dos.list("D:\\A\\*.*").size(), 82u);
    ASSERT_EQ(pc.dos.list("D:\\B\\*.*").size(), 7u);
    EXPECT_EQ(pc.file("D:\\A\\F7.TXT"), "OLD A7");
    EXPECT_EQ(pc.file("D:\\B\\G1.TXT"), "OLD B1");
    pc.drv.unit(0).insert(rig::make_iso_disc(two_dirs("NEW")));
    EXPECT_EQ(pc.file("D:\\B\\G1.TXT"), "NEW B1");
    EXPECT_EQ(pc.file("D:\\A\\F7.TXT"), "NEW A7");
    EXPECT_EQ(pc.file("D:\\A\\F78.TXT"), "NEW A78");
  }
}

// Two drives (D: and E:, units 0 and 1) with everything cached; the disc in
// E: changes: E: reads the new disc, D: keeps its sectors.
TEST_P(Buffers, ASwapForgetsOnlyThatDrive) {
  for (const char* args : {"/D:MSCD001 /M:16", "/D:MSCD001 /X:512", "/D:MSCD001 /X:512 /M:4"}) {
    SCOPED_TRACE(args);
    rig::pc p(buffers_pc::cfg(GetParam(), 1024));
    rig::cdrom_driver& drv = p.add_cdrom("MSCD001", 2);
    drv.unit(0).insert(rig::make_iso_disc(two_dirs("DDD")));
    drv.unit(1).insert(rig::make_iso_disc(two_dirs("OLD")));
    ASSERT_EQ(p.run(args).exit_code, 0);
    rig::dos_api dos(p);
    auto text = [&](const std::string& path) {
      auto v = dos.read_file(path);
      EXPECT_TRUE(v.ok) << path;
      return std::string(v.value.begin(), v.value.end());
    };
    for (const char* d : {"E:", "D:"}) {  // E:'s file sector leaves sector_buf too
      ASSERT_EQ(dos.list(std::string(d) + "\\B\\*.*").size(), 7u);
      text(std::string(d) + "\\B\\G2.TXT");
    }
    text("E:\\A\\F1.TXT");  // sector_buf, which a mount empties, holds a sector of E:
    drv.unit(1).insert(rig::make_iso_disc(two_dirs("NEW")));
    EXPECT_EQ(text("E:\\B\\G2.TXT"), "NEW B2");
    size_t from = drv.log.size();
    EXPECT_EQ(text("D:\\B\\G2.TXT"), "DDD B2");
    size_t reads = 0;
    for (size_t i = from; i < drv.log.size(); ++i) reads += drv.log[i].command == 128;
    EXPECT_EQ(reads, 0u) << "D: keeps its sectors";
  }
}

// /X:512: the second listing of the whole tree, files read too, is served
// from the XMS cache without a single READ LONG. A failing XMS move is a
// miss, never wrong data.
TEST_P(Buffers, TheXmsCacheServesASecondWalkWithoutADriverRead) {
  struct xms_case {
    const char* args;
    int failing_moves;  // of the second walk (-1: every one)
    bool second_walk_reads;
  };
  const xms_case cases[] = {
      {"/D:MSCD001 /X:512", 0, false}, {"/D:MSCD001 /X:512 /M:4", 0, false},
      {"/D:MSCD001 /X:512", -1, true}, {"/D:MSCD001 /X:512 /M:4", 3, true},
      {"/D:MSCD001", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.args << ", failing moves " << c.failing_moves);
    buffers_pc pc(GetParam(), c.args, two_dirs("ONE"), 1024);
    rig::xms_driver& x = *pc.p.xms();
    EXPECT_GT(pc.walk_all(), 0u);
    x.move_failures = c.failing_moves;
    size_t moves = x.count(0x0B);
    EXPECT_EQ(pc.walk_all() > 0, c.second_walk_reads);
    EXPECT_EQ(pc.file("D:\\A\\F61.TXT"), "ONE A61");
    EXPECT_EQ(pc.file("D:\\B\\G4.TXT"), "ONE B4");
    if (std::string(c.args).find("/X") != std::string::npos) {
      EXPECT_GT(x.count(0x0B), moves);
    }
  }
  // Every byte an XMS move carries costs simulated time (a millisecond a
  // byte here, so that nothing else the walk does could make up for it).
  buffers_pc pc(GetParam(), "/D:MSCD001 /X:512", two_dirs("ONE"), 1024);
  rig::xms_driver& x = *pc.p.xms();
  pc.walk_all();
  x.move_ns_per_64_bytes = 64'000'000;
  uint64_t bytes = x.bytes_moved, ps = pc.p.mach().clock.now_ps();
  pc.walk_all();
  ASSERT_GT(x.bytes_moved, bytes);
  EXPECT_GE(pc.p.mach().clock.now_ps() - ps, (x.bytes_moved - bytes) * 1'000'000'000ull);
}

// Without an XMS driver, or with too little free, or with the allocation
// refused, /X says so in one line and the program installs without it.
TEST_P(Buffers, XmsCacheRefusedInOneLine) {
  struct refuse_case {
    uint32_t xms_kib;
    bool refuse;
    const char* line;
  };
  const refuse_case cases[] = {
      {0, false, "XMS cache: /X:512 asked for, no XMS driver found; installing without it\r\n"},
      {300, false, "XMS cache: /X:512 asked for, the XMS driver has 300 KiB free; installing without it\r\n"},
      {1024, true, "XMS cache: /X:512 asked for, the XMS driver refused it (error 00a0h); installing without it\r\n"},
      {1024, false, "XMS cache: /X:512, 256 sectors in extended memory\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rig::pc p(buffers_pc::cfg(GetParam(), c.xms_kib));
    p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(two_dirs("ONE")));
    if (p.xms()) p.xms()->refuse_allocations = c.refuse;
    rig::run_result r = p.run("/D:MSCD001 /X:512");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.resident);
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    rig::dos_api dos(p);
    EXPECT_TRUE(dos.read_file("D:\\B\\G1.TXT").ok);
    if (p.xms()) {
      EXPECT_EQ(p.xms()->blocks(), c.refuse || c.xms_kib < 512 ? 0u : 1u);
    }
    // Removal gives the block back.
    rig::run_result u = p.run("/U");
    EXPECT_EQ(u.exit_code, 0) << u.output;
    if (p.xms()) {
      EXPECT_EQ(p.xms()->blocks(), 0u);
    }
  }
}

}  // namespace
