// Path resolution and the directory-entry cache, change directory, get
// attributes, qualify and truename, as a DOS application sees them through
// INT 21h on the claimed drive D:, on both backends, under both record
// layouts (DOS 3.30 and 6.22), both kernel flavours and with CF set or clear
// on entry to every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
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
using rig::kernel_flavour;

const dir_entry& entry(const drive_rec& d, uint8_t link) { return link ? d.cache[link - 1] : d.root; }
std::string name_of(const dir_entry& e) { return std::string(e.name, 11); }
// Names of the cache list from the most recently used on.
std::vector<std::string> cache_order(const drive_rec& d) {
  std::vector<std::string> v;
  for (uint8_t l = d.root.next, n = 0; l != 0 && n < cache_records; l = entry(d, l).next, ++n)
    v.push_back(name_of(entry(d, l)));
  return v;
}
bool contains(const std::vector<uint32_t>& v, uint32_t x) {
  for (uint32_t y : v)
    if (y == x) return true;
  return false;
}

iso_node hidden(iso_node n) {
  n.flags |= 0x01;
  return n;
}

// README.TXT and HIDDEN.SYS in the root; DIR holds 60 small files before
// FILE.TXT, so that FILE.TXT stands in DIR's second sector, and SUB.
iso_node small_tree() {
  std::vector<iso_node> dir;
  for (int i = 0; i < 60; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "F%02d.DAT", i);
    dir.push_back(iso_node::file(n, "f"));
  }
  dir.push_back(iso_node::file("FILE.TXT", "file"));
  dir.push_back(iso_node::directory("SUB", {iso_node::file("DEEP.TXT", "deep")}));
  return iso_node::directory("", {iso_node::file("README.TXT", "readme"), hidden(iso_node::file("HIDDEN.SYS", "h")),
                                  iso_node::directory("DIR", dir)});
}

rig::built_iso small_disc(rig::iso_format f = rig::iso_format::iso9660) {
  iso_options o;
  o.format = f;
  return rig::build_iso(small_tree(), o);
}

class Paths : public on_both {};
VTX_ON_BOTH(Paths);

// D:\DIR\FILE.TXT twice: the second time FILE.TXT and DIR both come from
// the cache (DIR's second sector, where FILE.TXT stands, is not read again,
// and DIR is not looked up in the path table again), on ISO 9660 and High
// Sierra alike: DIR keeps its one record.
TEST_P(Paths, SecondLookupIsServedFromTheCache) {
  struct format_case {
    const char* name;
    rig::iso_format format;
    size_t dir_records;  // records named DIR after the second lookup
  };
  for (auto f : {format_case{"ISO 9660", rig::iso_format::iso9660, 1},
                 format_case{"High Sierra", rig::iso_format::high_sierra, 1}}) {
    for (const auto& k : kernels) {
      SCOPED_TRACE(std::string(f.name) + ", " + k.name);
      rig::built_iso img = small_disc(f.format);
      const uint32_t dir = img.where.at("/DIR").lba, file = img.where.at("/DIR/FILE.TXT;1").record;
      ASSERT_EQ(file / 2048, dir + 1);
      cd_pc x(config(k.dos), img.bytes, k.carry);
      EXPECT_TRUE(x.mounted);

      size_t mark = x.drv.log.size();
      auto a = x.dos.getattr("D:\\DIR\\FILE.TXT");
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(a.value, 0x01);
      auto first = x.reads(mark);
      EXPECT_TRUE(contains(first, dir + 1));
      drive_rec d1 = x.table();
      // The first free records are taken from the least recently used end.
      const int last = cache_records - 1;
      EXPECT_EQ(d1.root.next, last);
      EXPECT_EQ(name_of(d1.cache[last - 1]), "FILE    TXT");
      EXPECT_EQ(d1.cache[last - 1].parent_extent, dir);
      EXPECT_EQ(d1.cache[last - 1].attr, 0x01);
      EXPECT_EQ(name_of(d1.cache[last]), "DIR        ");
      EXPECT_EQ(d1.cache[last].extent, dir);
      EXPECT_EQ(d1.cache[last].attr, 0x10);
      EXPECT_EQ(d1.cache[last].parent_extent, d1.root.extent);

      mark = x.drv.log.size();
      a = x.dos.getattr("D:\\DIR\\FILE.TXT");
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(a.value, 0x01);
      auto second = x.reads(mark);
      EXPECT_TRUE(second.empty()) << testing::PrintToString(second);
      drive_rec d2 = x.table();
      EXPECT_EQ(d2.root.next, last) << "the cache hit is the most recently used";
      EXPECT_EQ(name_of(d2.cache[last - 1]), "FILE    TXT");
      size_t dirs = 0;
      for (const auto& e : d2.cache) dirs += name_of(e) == "DIR        ";
      EXPECT_EQ(dirs, f.dir_records);
    }
  }
}

// A file in the root is served from the cache the second time: the root's
// sector is not read again. D:\ is the root itself: nothing is read and the
// cache order stays.
TEST_P(Paths, RootFileCachedAndRootWithoutReading) {
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    rig::built_iso img = small_disc();
    const uint32_t root = img.where.at("/").lba;
    cd_pc x(config(k.dos), img.bytes, k.carry);
    EXPECT_TRUE(x.mounted);
    size_t mark = x.drv.log.size();
    ASSERT_TRUE(x.dos.getattr("D:\\README.TXT").ok);
    EXPECT_TRUE(contains(x.reads(mark), root));
    mark = x.drv.log.size();
    auto a = x.dos.getattr("D:\\README.TXT");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, 0x01);
    EXPECT_FALSE(contains(x.reads(mark), root));

    drive_rec before = x.table();
    mark = x.drv.log.size();
    EXPECT_TRUE(x.dos.chdir("D:\\").ok);
    auto r = x.dos.getattr("D:\\");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, 0x10);
    EXPECT_TRUE(x.reads(mark).empty());
    drive_rec after = x.table();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  }
}

// One name more than the cache holds, none of them in it: the last takes
// the record the first one was put in; the cache then holds the others,
// newest first, and the first name has to be read from the directory again.
TEST_P(Paths, OneNameMoreThanTheCacheReusesTheLeastRecentlyUsedRecord) {
  const int n = cache_records + 1;
  std::vector<iso_node> files;
  for (int i = 0; i < n; ++i) files.push_back(iso_node::file("N" + std::to_string(i + 10) + ".TXT", "n"));
  rig::built_iso img = rig::build_iso(iso_node::directory("", files));
  const uint32_t root = img.where.at("/").lba;
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    EXPECT_TRUE(x.mounted);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(x.dos.getattr("D:\\N" + std::to_string(i + 10) + ".TXT").ok) << i;
    drive_rec d = x.table();
    EXPECT_EQ(name_of(d.cache[cache_records - 1]), "N" + std::to_string(n + 9) + "     TXT")
        << "the record filled first";
    std::vector<std::string> want;
    for (int i = n - 1; i >= 1; --i) want.push_back("N" + std::to_string(i + 10) + "     TXT");
    EXPECT_EQ(cache_order(d), want);

    size_t mark = x.drv.log.size();
    ASSERT_TRUE(x.dos.getattr("D:\\N11.TXT").ok);  // still cached, now the most recent
    EXPECT_FALSE(contains(x.reads(mark), root));
    EXPECT_EQ(cache_order(x.table()).front(), "N11     TXT");
    mark = x.drv.log.size();
    ASSERT_TRUE(x.dos.getattr("D:\\N10.TXT").ok);  // dropped: read again
    EXPECT_TRUE(contains(x.reads(mark), root));
    d = x.table();
    EXPECT_EQ(cache_order(d).front(), "N10     TXT");
    EXPECT_EQ(cache_order(d).back(), "N13     TXT") << "N12 was the least recently used";
  }
}

// Paths that do not resolve, through get attributes, open, extended open,
// find first and chdir: what the caller of INT 21h sees and what the
// redirector answered. As on a FAT drive, a directory missing on the way is
// "path not found" (3) for every call, a missing last name "file not found"
// (2), and find first of a missing name in a directory that is there "no
// more files" (18); chdir says "path not found" for all of them.
TEST_P(Paths, FailuresOnTheWay) {
  struct path_case {
    const char* path;
    uint16_t code, find, cd;
  };
  const path_case cases[] = {
      {"D:\\README.TXT\\SUB", 3, 3, 3},       // through a file
      {"D:\\DIR\\FILE.TXT\\X", 3, 3, 3},      // through a file below the root
      {"D:\\NODIR\\FILE.TXT", 3, 3, 3},       // a missing directory on the way
      {"D:\\DIR\\NOSUB\\DEEP.TXT", 3, 3, 3},  // the same deeper down
      {"D:\\DIR\\NOFILE.TXT", 2, 18, 3},     {"D:\\NOFILE.TXT", 2, 18, 3},
  };
  rig::built_iso img = small_disc();
  for (const auto& k : kernels) {
    cd_pc x(config(k.dos), img.bytes, k.carry);
    EXPECT_TRUE(x.mounted);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.path);
      auto a = x.dos.getattr(c.path);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, c.code);
      EXPECT_EQ(x.last_redir().ax_in, 0x110F);
      EXPECT_TRUE(x.last_redir().cf_out);
      EXPECT_EQ(x.last_redir().ax_out, c.code);
      auto o = x.dos.open(c.path);
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.error, c.code);
      EXPECT_EQ(x.last_redir().ax_in, 0x1116);
      EXPECT_EQ(x.last_redir().ax_out, c.code);
      if (std::string(k.name).find("3.30") == std::string::npos) {  // no extended open before DOS 4
        auto e = x.dos.ext_open(c.path, 0, 0x0001);
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.error, c.code);
        EXPECT_EQ(x.last_redir().ax_in, 0x112E);
      }
      auto f = x.dos.find_first(c.path, 0x16);
      EXPECT_FALSE(f.ok);
      EXPECT_EQ(f.error, c.find);
      EXPECT_EQ(x.last_redir().ax_in, 0x111B);
      EXPECT_EQ(x.last_redir().ax_out, c.find);
      auto d = x.dos.chdir(c.path);
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.error, c.cd);
      EXPECT_EQ(x.last_redir().ax_in, 0x1105);
      EXPECT_EQ(x.last_redir().ax_out, c.cd);
    }
    SCOPED_TRACE(k.name);
    // Good paths, deep and with DOS's trailing backslash, in any case.
    auto deep = x.dos.getattr("d:\\dir\\sub\\deep.txt");
    ASSERT_TRUE(deep.ok) << deep.error;
    EXPECT_EQ(deep.value, 0x01);
    auto o = x.dos.open("D:\\DIR\\SUB\\DEEP.TXT");
    ASSERT_TRUE(o.ok) << o.error;
    auto data = x.dos.read(o.value, 100);
    EXPECT_EQ(std::string(data.value.begin(), data.value.end()), "deep");
    EXPECT_TRUE(x.dos.close(o.value).ok);
  }
}

// chdir (3Bh) to directories, a file, a missing directory and a wildcard;
// DOS records the path in the CDS and 47h reads it back.
TEST_P(Paths, ChangeDirectory) {
  rig::built_iso img = small_disc();
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    EXPECT_TRUE(x.mounted);
    const uint32_t cds = x.p.kernel().cds(3);
    auto cwd = [&] { return x.p.mach().read_str(cds, 67); };

    auto r = x.dos.chdir("D:\\DIR\\SUB");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(x.last_redir().ax_in, 0x1105);
    EXPECT_FALSE(x.last_redir().cf_out);
    EXPECT_EQ(cwd(), "D:\\DIR\\SUB");
    EXPECT_EQ(x.dos.getcwd(4).value, "DIR\\SUB");
    ASSERT_TRUE(x.dos.chdir("D:..").ok);
    EXPECT_EQ(x.dos.getcwd(4).value, "DIR");
    ASSERT_TRUE(x.dos.chdir("d:sub").ok);
    EXPECT_EQ(cwd(), "D:\\DIR\\SUB");
    ASSERT_TRUE(x.dos.chdir("D:\\").ok);
    EXPECT_EQ(cwd(), "D:\\");
    ASSERT_TRUE(x.dos.chdir("D:\\DIR\\").ok);
    EXPECT_EQ(cwd(), "D:\\DIR");

    // A file: 3 from the redirector and for the caller; the CDS stays.
    r = x.dos.chdir("D:\\README.TXT");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, 3);
    EXPECT_EQ(x.last_redir().ax_out, 3);
    r = x.dos.chdir("D:\\DIR\\FILE.TXT");
    EXPECT_EQ(r.error, 3);
    // A missing directory: "path not found", as on DOS's own drives.
    r = x.dos.chdir("D:\\NODIR");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(x.last_redir().ax_in, 0x1105);
    EXPECT_EQ(x.last_redir().ax_out, 3);
    EXPECT_EQ(r.error, 3);
    EXPECT_EQ(cwd(), "D:\\DIR");
    // A wildcard never reaches the redirector.
    size_t calls = x.p.kernel().redir_log.size();
    EXPECT_EQ(x.dos.chdir("D:\\D?R").error, 3);
    EXPECT_EQ(x.p.kernel().redir_log.size(), calls + 1);  // the qualification only
    EXPECT_EQ(x.last_redir().ax_in, 0x1123);
    EXPECT_EQ(cwd(), "D:\\DIR");
  }
}

// Get attributes (4300h): 01h for every file, hidden or not, 10h for every
// directory and the root; a directory's name with a backslash behind it is
// "path not found" (0 in the table), as on a FAT drive.
TEST_P(Paths, Attributes) {
  struct attr_case {
    const char* path;
    uint16_t attr;
  };
  const attr_case cases[] = {
      {"D:\\README.TXT", 0x01},    {"D:\\HIDDEN.SYS", 0x01},         {"D:\\DIR", 0x10},
      {"D:\\DIR\\SUB", 0x10},      {"D:\\DIR\\SUB\\DEEP.TXT", 0x01}, {"D:\\", 0x10},
      {"d:\\dir\\file.txt", 0x01}, {"D:\\DIR\\F07.DAT", 0x01},       {"D:\\DIR\\SUB\\", 0},
  };
  for (auto format : {rig::iso_format::iso9660, rig::iso_format::high_sierra}) {
    rig::built_iso img = small_disc(format);
    for (const auto& k : kernels) {
      cd_pc x(config(k.dos), img.bytes, k.carry);
      EXPECT_TRUE(x.mounted);
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(k.name) + ": " + c.path);
        auto a = x.dos.getattr(c.path);
        if (!c.attr) {
          EXPECT_FALSE(a.ok);
          EXPECT_EQ(a.error, 3);
          continue;
        }
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value, c.attr);
      }
    }
  }
}

// 1123h as DOS issues it: a name on our drive (either case of the letter)
// comes back with carry set and every register as passed; every other name,
// a UNC name or a name on another drive, goes on to the handler below, also
// right after a request on our drive.
TEST_P(Paths, QualifyDecidesByTheNameAsked) {
  rig::built_iso img = small_disc();
  cd_pc x(config(), img.bytes, false, true);
  EXPECT_TRUE(x.mounted);
  rig::machine& m = x.p.mach();
  const uint16_t seg = x.p.kernel().caller_seg();
  auto ask = [&](const std::string& name) {
    m.write(x.dos.name_buf(), name.c_str(), name.size() + 1);
    cpu_regs r = marked_regs(0x1123);
    r.ds = seg, r.esi = (r.esi & 0xFFFF0000u) | uint16_t(x.dos.name_buf() - rig::lin(seg, 0));
    r.es = seg, r.edi = (r.edi & 0xFFFF0000u) | uint16_t(x.dos.name2_buf() - rig::lin(seg, 0));
    r.flags &= uint16_t(~1u);
    return std::pair{r, x.p.int2f(r)};
  };
  for (const char* ours : {"D:\\README.TXT", "d:readme.txt", "D:", "d:\\DIR\\..\\X"}) {
    SCOPED_TRACE(ours);
    int below = x.below->calls;
    auto [in, out] = ask(ours);
    EXPECT_TRUE(out.cf());
    EXPECT_EQ(out.eax, in.eax);
    EXPECT_EQ(out.ebx, in.ebx);
    EXPECT_EQ(out.ecx, in.ecx);
    EXPECT_EQ(out.edx, in.edx);
    EXPECT_EQ(out.esi, in.esi);
    EXPECT_EQ(out.edi, in.edi);
    EXPECT_EQ(out.ds, in.ds);
    EXPECT_EQ(out.es, in.es);
    EXPECT_EQ(x.below->calls, below);
  }
  for (const char* other : {"\\\\SERVER\\X", "C:\\README.TXT", "E:\\README.TXT", "e:x", "README.TXT", "\\D:X", "D"}) {
    SCOPED_TRACE(other);
    ASSERT_TRUE(x.dos.getattr("D:\\README.TXT").ok);  // a request on our drive just before
    int below = x.below->calls;
    auto [in, out] = ask(other);
    ASSERT_EQ(x.below->calls, below + 1);
    EXPECT_EQ(x.below->seen.eax, in.eax);
    EXPECT_EQ(x.below->seen.esi, in.esi);
    EXPECT_EQ(x.below->seen.ds, in.ds);
    EXPECT_EQ(x.below->seen.edi, in.edi);
    EXPECT_EQ(x.below->seen.es, in.es);
    EXPECT_EQ(x.below->seen_frame_flags & 1, 0);
  }
}

// Truename (60h) of names on the claimed drive: the redirector leaves them to
// DOS (1123h with carry set), which qualifies them against the CDS.
TEST_P(Paths, TruenameOnTheClaimedDrive) {
  struct name_case {
    const char* in;
    const char* out;
  };
  const name_case cases[] = {
      {"D:\\DIR\\..\\README.TXT", "D:\\README.TXT"},
      {"d:\\dir\\sub\\deep.txt", "D:\\DIR\\SUB\\DEEP.TXT"},
      {"D:\\longfilename.text", "D:\\LONGFILE.TEX"},
      {"D:*.TXT", "D:\\DIR\\????????.TXT"},
      {"D:SUB", "D:\\DIR\\SUB"},
  };
  rig::built_iso img = small_disc();
  for (const auto& k : kernels) {
    cd_pc x(config(k.dos), img.bytes, k.carry);
    EXPECT_TRUE(x.mounted);
    ASSERT_TRUE(x.dos.chdir("D:\\DIR").ok);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.in);
      size_t calls = x.p.kernel().redir_log.size();
      auto t = x.dos.truename(c.in);
      ASSERT_TRUE(t.ok) << t.error;
      EXPECT_EQ(t.value, c.out);
      ASSERT_EQ(x.p.kernel().redir_log.size(), calls + 1);
      EXPECT_EQ(x.last_redir().ax_in, 0x1123);
      EXPECT_TRUE(x.last_redir().cf_out);
    }
  }
}

// A directory sector the driver cannot read: the lookup fails with the
// driver's error as DOS numbers critical errors (19 + code, 31 for codes
// beyond 0Fh) instead of looking at whatever the sector buffer holds.
TEST_P(Paths, UnreadableDirectorySectorIsAnError) {
  struct fault_case {
    uint8_t driver;
    uint16_t dos;
  };
  rig::built_iso img = small_disc();
  const uint32_t dir = img.where.at("/DIR").lba;
  for (const auto& k : kernels) {
    for (auto f : {fault_case{0x0B, 30}, fault_case{0x08, 27}, fault_case{0x0F, 34}, fault_case{0x10, 31},
                   fault_case{0x42, 31}}) {
      SCOPED_TRACE(std::string(k.name) + ", driver error " + std::to_string(f.driver));
      cd_pc x(config(k.dos), img.bytes, k.carry);
      EXPECT_TRUE(x.mounted);
      // DIR's second sector, where FILE.TXT stands.
      x.drv.faults.push_back(
          {[&](const rig::cd_request& q) { return q.command == 128 && q.start == dir + 1; }, f.driver, -1});
      auto a = x.dos.getattr("D:\\DIR\\FILE.TXT");
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(x.last_redir().ax_in, 0x110F);
      EXPECT_TRUE(x.last_redir().cf_out);
      EXPECT_EQ(x.last_redir().ax_out, f.dos);
      // MS-DOS maps what 4300h does not list into 5; FreeDOS passes it on.
      EXPECT_EQ(a.error, k.dos.flavour == kernel_flavour::msdos ? 5 : f.dos);
      // Nothing was cached for the name: once the sector reads, it is found.
      x.drv.faults.clear();
      auto b = x.dos.getattr("D:\\DIR\\FILE.TXT");
      ASSERT_TRUE(b.ok) << b.error;
      EXPECT_EQ(b.value, 0x01);
    }
  }
}

// A High Sierra volume: names below the root are resolved through the cache
// (no path table), opened and read.
TEST_P(Paths, HighSierraBelowTheRoot) {
  rig::built_iso img = small_disc(rig::iso_format::high_sierra);
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    EXPECT_TRUE(x.mounted);
    ASSERT_TRUE(x.dos.chdir("D:\\DIR\\SUB").ok);
    size_t mark = x.drv.log.size();
    auto o = x.dos.open("D:DEEP.TXT");
    ASSERT_TRUE(o.ok) << o.error;
    // DIR and SUB from the cache: only DEEP.TXT's directory and data are read.
    auto r = x.reads(mark);
    EXPECT_FALSE(contains(r, img.where.at("/").lba));
    EXPECT_FALSE(contains(r, img.where.at("/DIR").lba));
    EXPECT_FALSE(contains(r, img.where.at("/DIR").lba + 1));
    auto data = x.dos.read(o.value, 100);
    EXPECT_EQ(std::string(data.value.begin(), data.value.end()), "deep");
    x.dos.close(o.value);
    EXPECT_EQ(x.dos.chdir("D:\\DIR\\FILE.TXT").error, 3);
    EXPECT_EQ(x.dos.getattr("D:\\DIR\\SUB\\NONE.TXT").error, 2);
  }
}

// A path table that cannot be searched (its first record empty, its size
// 0) leaves the names below the root to the root directory's own records.
TEST_P(Paths, AnUnusablePathTableLeavesTheNamesToTheDirectories) {
  iso_options gap;
  gap.path_table_gap = 8;
  iso_options zero;
  zero.path_table_size_field = 0;
  for (const auto& [what, o] : {std::pair{"empty first record", gap}, std::pair{"size 0", zero}}) {
    SCOPED_TRACE(what);
    rig::built_iso img = rig::build_iso(small_tree(), o);
    const auto& k = kernels[0];
    cd_pc x(config(k.dos), img.bytes, k.carry);
    EXPECT_TRUE(x.mounted);
    size_t mark = x.drv.log.size();
    ASSERT_TRUE(x.dos.chdir("D:\\DIR\\SUB").ok);
    EXPECT_TRUE(contains(x.reads(mark), img.where.at("/").lba));
    auto f = x.dos.read_file("D:\\DIR\\SUB\\DEEP.TXT");
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(std::string(f.value.begin(), f.value.end()), "deep");
    EXPECT_EQ(x.dos.getattr("D:\\DIR\\NONE").error, 2);
  }
}

// After a disc change the media check notices it: a name only the old disc
// had (and that was in the cache) is not found any more, and the new disc's
// names are.
TEST_P(Paths, NamesOfTheOldDiscAreGoneAfterASwap) {
  for (auto format : {rig::iso_format::iso9660, rig::iso_format::high_sierra}) {
    iso_options o;
    o.format = format;
    // Two discs of the same layout: the root and DIR have the same extents.
    auto old_disc = rig::build_iso(
        iso_node::directory(
            "", {iso_node::file("OLD.TXT", "old"), iso_node::directory("DIR", {iso_node::file("A.TXT", "a")})}),
        o);
    auto new_disc = rig::build_iso(
        iso_node::directory(
            "", {iso_node::file("NEW.TXT", "new"), iso_node::directory("DIR", {iso_node::file("B.TXT", "b")})}),
        o);
    ASSERT_EQ(old_disc.where.at("/DIR").lba, new_disc.where.at("/DIR").lba);
    for (const auto& k : kernels) {
      SCOPED_TRACE(k.name);
      cd_pc x(config(k.dos), old_disc.bytes, k.carry);
      EXPECT_TRUE(x.mounted);
      ASSERT_TRUE(x.dos.getattr("D:\\OLD.TXT").ok);
      ASSERT_TRUE(x.dos.getattr("D:\\DIR\\A.TXT").ok);
      x.drv.unit(0).insert(rig::make_iso_disc(new_disc.bytes));
      auto a = x.dos.getattr("D:\\OLD.TXT");
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, 2);
      EXPECT_EQ(x.dos.getattr("D:\\DIR\\A.TXT").error, 2);
      EXPECT_EQ(x.dos.open("D:\\OLD.TXT").error, 2);
      EXPECT_TRUE(x.dos.getattr("D:\\NEW.TXT").ok);
      EXPECT_TRUE(x.dos.getattr("D:\\DIR\\B.TXT").ok);
    }
  }
}

// Files and directories whose data follow an extended-attribute record: the
// record's sectors are stepped over, whether the entry was found through the
// path table (DOCS), in a directory's records (SUB, the files) or listed.
// The records here carry what a recorder writes (owner and group 100, both
// byte orders, then the permissions and the dates as digits), so reading
// one as a directory or as a file's data gives something else.
TEST_P(Paths, ExtendedAttributeRecordsAreSteppedOver) {
  auto with_ear = [](iso_node n, uint8_t blocks) {
    n.ext_attr = blocks;
    return n;
  };
  iso_node tree = iso_node::directory(
      "", {with_ear(iso_node::file("R.TXT", "root file"), 1),
           with_ear(
               iso_node::directory(
                   "DOCS", {with_ear(iso_node::file("A.TXT", "in docs"), 2),
                            with_ear(iso_node::directory("SUB", {with_ear(iso_node::file("B.TXT", "deeper"), 1)}), 1)}),
               1)});
  rig::built_iso img = rig::build_iso(tree);
  struct ear_of {
    const char* path;
    uint8_t blocks;
  };
  std::vector<uint32_t> ear_sectors;
  for (const auto& [path, blocks] : {ear_of{"/R.TXT;1", 1}, ear_of{"/DOCS", 1}, ear_of{"/DOCS/A.TXT;1", 2},
                                     ear_of{"/DOCS/SUB", 1}, ear_of{"/DOCS/SUB/B.TXT;1", 1}}) {
    uint32_t lba = img.where.at(path).lba;
    for (uint32_t b = 0; b < blocks; ++b) {
      ear_sectors.push_back(lba + b);
      uint8_t* ear = &img.bytes[size_t(lba + b) * 2048];
      const uint8_t head[] = {0x64, 0, 0, 0x64, 0x64, 0, 0, 0x64, 0x55, 0x55};
      std::memcpy(ear, head, sizeof head);
      for (int d = 0; d < 4; ++d) std::memcpy(ear + 10 + 17 * d, "1996071412300000", 16);
    }
  }
  const auto& k = kernels[0];
  cd_pc x(config(k.dos), img.bytes, k.carry);
  ASSERT_TRUE(x.mounted);
  struct read_case {
    const char* path;
    const char* text;
  } reads[] = {
      {"D:\\R.TXT", "root file"},
      {"D:\\DOCS\\A.TXT", "in docs"},
      {"D:\\DOCS\\SUB\\B.TXT", "deeper"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.path);
    auto f = x.dos.read_file(c.path);
    EXPECT_TRUE(f.ok) << f.error;
    EXPECT_EQ(std::string(f.value.begin(), f.value.end()), c.text);
  }
  struct list_case {
    const char* pattern;
    std::vector<std::string> names;
  } lists[] = {
      {"D:\\DOCS\\*.*", {".", "..", "A.TXT", "SUB"}},
      {"D:\\DOCS\\SUB\\*.*", {".", "..", "B.TXT"}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.pattern);
    std::vector<std::string> names;
    for (const auto& f : x.dos.list(c.pattern)) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
  }
  EXPECT_TRUE(x.dos.chdir("D:\\DOCS\\SUB").ok);
  for (uint32_t s : x.reads(0)) EXPECT_FALSE(contains(ear_sectors, s)) << "sector " << s << " is an attribute record";
}

// One name in two directories: each path reads its own file, in either
// order and again from the cache, one level below the root (A and B found
// through the path table on ISO 9660) and two (S found in A's and B's own
// records).
TEST_P(Paths, OneNameInTwoDirectories) {
  auto dir = [](const char* name, const char* text) {
    return iso_node::directory(
        name, {iso_node::file("X.TXT", text), iso_node::directory("S", {iso_node::file("Y.TXT", text)})});
  };
  for (auto format : {rig::iso_format::iso9660, rig::iso_format::high_sierra}) {
    iso_options o;
    o.format = format;
    rig::built_iso img = rig::build_iso(iso_node::directory("", {dir("A", "in a"), dir("B", "in b")}), o);
    const auto& k = kernels[0];
    cd_pc x(config(k.dos), img.bytes, k.carry);
    ASSERT_TRUE(x.mounted);
    struct read_case {
      const char* path;
      const char* text;
    } reads[] = {
        {"D:\\A\\X.TXT", "in a"},    {"D:\\B\\X.TXT", "in b"},    {"D:\\A\\X.TXT", "in a"},
        {"D:\\B\\S\\Y.TXT", "in b"}, {"D:\\A\\S\\Y.TXT", "in a"}, {"D:\\B\\S\\Y.TXT", "in b"},
    };
    for (const auto& c : reads) {
      SCOPED_TRACE(std::string(c.path) + (format == rig::iso_format::iso9660 ? ", ISO 9660" : ", High Sierra"));
      auto f = x.dos.read_file(c.path);
      EXPECT_TRUE(f.ok) << f.error;
      EXPECT_EQ(std::string(f.value.begin(), f.value.end()), c.text);
    }
  }
}

// A directory of 600 files in 14 sectors, recorded in name order and
// backwards. Each name that begins or ends a sector, the first and last of
// the directory and names that are not there (before the first, between
// two, beyond the last): on the sorted disc a lookup reads no sector of the
// directory twice and at most ceil(log2 14) + 1 of them; on the disc out of
// order every name is still found and the missing ones still answer 2.
// A find first of a name there reads as few.
TEST_P(Paths, ASortedDirectoryIsSearchedByBisection) {
  std::vector<iso_node> files;
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.TXT", i * 2);
    files.push_back(iso_node::file(name, std::string("x")));
  }
  for (bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "in name order" : "backwards");
    iso_options o;
    o.sort_entries = sorted;
    std::vector<iso_node> in = files;
    if (!sorted) std::reverse(in.begin(), in.end());
    rig::built_iso img = rig::build_iso(iso_node::directory("", {iso_node::directory("BIG", in)}), o);
    const rig::iso_extent big = img.where.at("/BIG");
    const uint32_t sectors = (big.size + 2047) / 2048;
    ASSERT_EQ(sectors, 14u);
    // The names that begin and end each sector, in the order recorded.
    std::map<uint32_t, std::vector<std::string>> by_sector;
    for (const auto& [path, ext] : img.where)
      if (path.starts_with("/BIG/")) by_sector[ext.record / 2048].push_back(path.substr(5, path.size() - 7));
    std::vector<std::pair<std::string, bool>> names;  // name, there
    for (auto& [sec, v] : by_sector) {
      std::sort(v.begin(), v.end());
      names.push_back({v.front(), true});
      names.push_back({v.back(), true});
    }
    for (const char* missing : {"E.TXT", "F0001.TXT", "F0599.TXT", "F0600.TXX", "F1199.TXT", "G.TXT"})
      names.push_back({missing, false});
    // Then all again from the last: the sector of the name found before is
    // probed first, so each order steers the bisection another way.
    for (size_t i = names.size(); i-- > 0;) names.push_back(names[i]);
    cd_pc x(config(), img.bytes, false);
    ASSERT_TRUE(x.dos.getattr("D:\\BIG").ok);
    for (const auto& [name, there] : names) {
      SCOPED_TRACE(name);
      size_t mark = x.drv.log.size();
      auto a = x.dos.getattr("D:\\BIG\\" + name);
      EXPECT_EQ(a.ok, there) << a.error;
      if (!there) {
        EXPECT_EQ(a.error, 2);
      }
      if (!sorted || !there) continue;
      std::vector<uint32_t> in_big;
      for (uint32_t s : x.reads(mark))
        if (s >= big.lba && s < big.lba + sectors) in_big.push_back(s);
      std::set<uint32_t> once(in_big.begin(), in_big.end());
      EXPECT_EQ(once.size(), in_big.size()) << testing::PrintToString(in_big);
      EXPECT_LE(in_big.size(), 5u) << testing::PrintToString(in_big);
      // Find first of the name starts its walk at the record: the sectors
      // before it are not read.
      mark = x.drv.log.size();
      auto f = x.dos.find_first("D:\\BIG\\" + name, 0);
      ASSERT_TRUE(f.ok) << f.error;
      EXPECT_EQ(f.value.name, name);
      size_t walked = 0;
      for (uint32_t s : x.reads(mark)) walked += s >= big.lba && s < big.lba + sectors;
      EXPECT_LE(walked, 5u);
    }
  }
}

// A copy of a whole directory looks its names up in disc order. Asking
// only for attributes (the directory sector stays in the buffer) and reading
// every file (its data takes the buffer), each lookup reads at most one
// sector of the directory, the next one at a sector boundary: neither the
// name after a sector's last nor the sector after the one held starts a
// bisection of its own.
TEST_P(Paths, NamesLookedUpInOrderReadTheDirectoryOnce) {
  std::vector<iso_node> files;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.TXT", i);
    files.push_back(iso_node::file(name, std::string(name)));
  }
  rig::built_iso img = rig::build_iso(iso_node::directory("", {iso_node::directory("BIG", files)}));
  const rig::iso_extent big = img.where.at("/BIG");
  const uint32_t sectors = (big.size + 2047) / 2048;
  ASSERT_GE(sectors, 6u);
  for (bool read_data : {false, true}) {
    SCOPED_TRACE(read_data ? "reading every file" : "attributes only");
    cd_pc x(config(), img.bytes, false);
    ASSERT_TRUE(x.dos.getattr("D:\\BIG\\F0000.TXT").ok);
    size_t total = 0;
    for (int i = 1; i < 300; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "F%04d.TXT", i);
      SCOPED_TRACE(name);
      size_t mark = x.drv.log.size();
      std::string path = std::string("D:\\BIG\\") + name;
      if (read_data) {
        auto f = x.dos.read_file(path);
        ASSERT_TRUE(f.ok) << f.error;
        EXPECT_EQ(std::string(f.value.begin(), f.value.end()), name);
      } else {
        ASSERT_TRUE(x.dos.getattr(path).ok);
      }
      size_t in_big = 0;
      for (uint32_t s : x.reads(mark)) in_big += s >= big.lba && s < big.lba + sectors;
      EXPECT_LE(in_big, 1u);
      total += in_big;
    }
    // Attributes only: each sector once. Reading: each lookup behind a
    // file's data reads its sector back (the first follows F0000's
    // attributes, with the sector still held).
    EXPECT_EQ(total, read_data ? 298u : sectors - 1);
  }
}

// Every directory found in the path table keeps its number, so a path runs
// through the table from level to level: the directories on the way are not
// read, no table sector is read twice in one lookup, and a directory passed
// through is whole when it is asked for later. A's 300 directories fill
// several table sectors; beside them stand names the in-place skip of the
// table must not take for D0150 or pass over: a longer one, one with an
// extension and one in lower case (a relaxed disc).
TEST_P(Paths, EveryLevelGoesThroughThePathTable) {
  std::vector<iso_node> many;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "D%04d", i);
    many.push_back(iso_node::directory(name, {iso_node::file("F.TXT", std::string(name))}));
  }
  many.push_back(iso_node::directory("D0150X", {iso_node::file("F.TXT", "longer")}));
  many.push_back(iso_node::directory("D0150.DIR", {iso_node::file("F.TXT", "dotted")}));
  many.push_back(iso_node::directory("lower", {iso_node::file("F.TXT", "lower case")}));
  many.push_back(iso_node::directory("Long Directory Name", {iso_node::file("F.TXT", "by its alias")}));
  rig::built_iso img = rig::build_iso(iso_node::directory(
      "", {iso_node::directory("A", many),
           iso_node::directory(
               "B", {iso_node::directory("C", {iso_node::directory("E", {iso_node::file("F.TXT", "deep")})})}),
           iso_node::file("README.TXT", "readme")}));
  const uint32_t table_sectors = (img.path_table_size + 2047) / 2048;
  ASSERT_GE(table_sectors, 3u);
  auto sectors_of = [&](const char* path) {
    const rig::iso_extent e = img.where.at(path);
    std::set<uint32_t> v;
    for (uint32_t s = 0; s < (e.size + 2047) / 2048; ++s) v.insert(e.lba + s);
    return v;
  };
  const auto& k = kernels[0];
  cd_pc x(config(k.dos), img.bytes, k.carry);
  ASSERT_TRUE(x.mounted);
  struct read_case {
    const char* path;
    const char* text;
    std::vector<const char*> passed;  // directories on the way, none of their sectors read
  } reads[] = {
      {"D:\\A\\D0299\\F.TXT", "D0299", {"/A"}},
      {"D:\\A\\D0000\\F.TXT", "D0000", {"/A"}},  // before the last found: the table from its start
      {"D:\\A\\D0150\\F.TXT", "D0150", {"/A"}},
      {"D:\\A\\D0150X\\F.TXT", "longer", {"/A"}},
      {"D:\\A\\D0150.DIR\\F.TXT", "dotted", {"/A"}},
      {"D:\\A\\LOWER\\F.TXT", "lower case", {"/A"}},
      {"D:\\B\\C\\E\\F.TXT", "deep", {"/B", "/B/C"}},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.path);
    size_t mark = x.drv.log.size();
    auto f = x.dos.read_file(c.path);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(std::string(f.value.begin(), f.value.end()), c.text);
    std::vector<uint32_t> in_table;
    for (uint32_t s : x.reads(mark)) {
      for (const char* dir : c.passed) EXPECT_FALSE(sectors_of(dir).count(s)) << "sector " << s << " of " << dir;
      if (s >= img.path_table_l && s < img.path_table_l + table_sectors) in_table.push_back(s);
    }
    EXPECT_EQ(std::set<uint32_t>(in_table.begin(), in_table.end()).size(), in_table.size())
        << testing::PrintToString(in_table);
  }
  // A directory's alias is never in the table: the lookup goes to A's
  // records at once, without reading a sector of the table.
  std::string alias;
  for (const auto& f : x.dos.list("D:\\A\\*.*"))
    if (f.name.find('~') != std::string::npos) alias = f.name;
  ASSERT_EQ(alias.substr(0, 6), "LONGD~") << alias;
  {
    size_t mark = x.drv.log.size();
    auto f = x.dos.read_file("D:\\A\\" + alias + "\\F.TXT");
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(std::string(f.value.begin(), f.value.end()), "by its alias");
    for (uint32_t s : x.reads(mark))
      EXPECT_FALSE(s >= img.path_table_l && s < img.path_table_l + table_sectors) << "table sector " << s;
  }
  // A directory asked for itself (listed, made current) is one more level
  // of the table: its parent is not read either.
  struct dir_case {
    const char* path;
    const char* parent;
  } dirs[] = {{"D:\\A\\D0299", "/A"}, {"D:\\A\\D0001", "/A"}, {"D:\\B\\C\\E", "/B/C"}};
  for (const auto& c : dirs) {
    SCOPED_TRACE(c.path);
    size_t mark = x.drv.log.size();
    std::vector<std::string> listed;
    for (const auto& f : x.dos.list(std::string(c.path) + "\\*.*")) listed.push_back(f.name);
    EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "F.TXT"}));
    EXPECT_TRUE(x.dos.chdir(c.path).ok);
    for (uint32_t s : x.reads(mark))
      EXPECT_FALSE(sectors_of(c.parent).count(s)) << "sector " << s << " of " << c.parent;
  }
  // The directories only passed through, asked for themselves now.
  std::vector<std::string> names;
  for (const auto& f : x.dos.list("D:\\A\\*.*")) names.push_back(f.name);
  ASSERT_EQ(names.size(), 2u + 304u);
  EXPECT_EQ(names[2], "D0000");
  EXPECT_EQ(names.back(), "LOWER");
  names.clear();
  for (const auto& f : x.dos.list("D:\\B\\C\\*.*")) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "E"}));
  auto a = x.dos.getattr("D:\\B\\C");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, 0x10);
  EXPECT_TRUE(x.dos.chdir("D:\\B\\C").ok);
}

}  // namespace
