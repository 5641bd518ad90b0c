// The sector buffers of /M:n seen from a DOS application: what they save in
// driver reads, and that they never hand out a sector of a disc that is no
// longer in the drive.
#include <gtest/gtest.h>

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
  buffers_pc(backend be, const std::string& args, std::vector<uint8_t> image)
      : p(cfg(be)), drv(p.add_cdrom("MSCD001", 1)), dos(p) {
    drv.unit(0).insert(rig::make_iso_disc(std::move(image)));
    rig::run_result r = p.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
  static rig::pc_config cfg(backend be) {
    rig::pc_config c;
    c.be = be;
    return c;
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
      {"/D:MSCD001 /M:4", rig::media_report::unchanged},
      {"/D:MSCD001 /M:16", rig::media_report::unchanged},
      {"/D:MSCD001 /M:16", rig::media_report::dont_know},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    buffers_pc pc(GetParam(), c.args, two_dirs("OLD"));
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

}  // namespace
