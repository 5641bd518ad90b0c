// Cross-check of the file services on discs made by Debian's ISO tools: a
// generated tree (nested directories, files around the sector size, a file
// of some MiB, a directory of 3,000 files, an empty directory) recorded by
// xorriso and genisoimage in several flavours, then listed and read back
// through DOS alone. What DOS should see is taken from the tree itself and
// from the images' own directory records, read here by a small reader of our
// own; libcdio's iso-read gives a second opinion on a few files.
//
// Neither tool writes High Sierra volumes, so every image here is ISO 9660.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "rig/dos/api.h"
#include "rig/images/disc.h"
#include "rig/images/fixtures.h"
#include "scenario.h"

namespace vtx_test {
namespace {

// ---------------------------------------------------------------- the tree

constexpr int many_files = 3000;
constexpr size_t big_size = 3u << 20;

// Every 4-byte word is a scramble of its own offset and the seed, so that
// each byte tells where it belongs: one from the wrong sector or the wrong
// place within a sector shows.
std::string positional(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t word = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 4 == 0) {
      word = uint32_t(i / 4) * 0x9E3779B9u ^ seed * 0x85EBCA6Bu;
      word ^= word >> 16, word *= 0x7FEB352Du, word ^= word >> 15;
    }
    s[i] = char(word >> (8 * (i % 4)));
  }
  return s;
}

std::string many_name(int i) {
  char n[16];
  std::snprintf(n, sizeof n, "f%04d.dat", i);
  return n;
}

// Names in lower case, as a tree on a Unix machine has them: the tools make
// them upper case in plain ISO 9660 names and keep them under the relaxed
// options, where the program has to fold them.
std::vector<rig::tree_entry> make_tree() {
  std::vector<rig::tree_entry> t = {
      {"readme.txt", "A tree for the cross-check.\r\n"},
      {"empty.dat", ""},
      {"one.dat", "1"},
      {"s2047.dat", positional(2047, 1)},
      {"s2048.dat", positional(2048, 2)},
      {"s2049.dat", positional(2049, 3)},
      {"s65536.dat", positional(65536, 4)},
      {"big.bin", positional(big_size, 5)},
      {"noext", "a file without an extension"},
      {"emptydir/", ""},
      {"a/a1.txt", "level 1"},
      {"a/b/b2.txt", "level 2"},
      {"a/b/c/c3.dat", positional(5000, 6)},
      {"a/b/c/d/d4.txt", "level 4"},
      {"a/b/c/d/e/deep.txt", "level 5, the deepest file"},
      {"a/b/c/d/e/s2049.dat", positional(2049, 7)},
      {"a/b2/side.txt", "beside b"},
  };
  for (int i = 0; i < many_files; ++i)
    t.push_back({"many/" + many_name(i), i % 7 == 0 ? std::string() : "entry " + std::to_string(i) + "\r\n"});
  return t;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A modification time for each path of the tree, spread over the years DOS
// can show and with odd seconds, so that the year, month, day and halved
// seconds of each record all count.
time_t mtime_for(size_t k) {
  std::tm t{};
  t.tm_year = int(81 + (k * 37) % 118);  // 1981 to 2098
  t.tm_mon = int(k % 12);
  t.tm_mday = int(1 + (k * 5) % 28);
  t.tm_hour = int((k * 7) % 24);
  t.tm_min = int((k * 13) % 60);
  t.tm_sec = int((k * 17) % 60);
  return timegm(&t);
}

void set_mtime(const std::string& path, time_t when) {
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) throw std::runtime_error("utimensat " + path);
}

// ---------------------------------------------------------------- our own reader of the images

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t le32(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// One entry as find first / find next should report it.
struct listed {
  std::string path;  // "A\\B\\DEEP.TXT" from the root, DOS names
  uint8_t attr = 0;
  uint32_t size = 0;
  uint16_t date = 0, time = 0;
  bool operator==(const listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const listed& e) {
  char b[64];
  std::snprintf(b, sizeof b, " attr %02X size %u date %04X time %04X", e.attr, e.size, e.date, e.time);
  return os << e.path << b;
}

struct image_dir {
  uint32_t extent = 0, size = 0;
};

// What a directory of the image holds, record by record in disc order,
// with the DOS name, the attribute, size and date words DOS should get.
// What sets the variants apart, as their records show it.
struct image_traits {
  bool versions = false;    // some identifier ends in ";1"
  bool lower_case = false;  // some identifier holds a lower-case letter
  bool system_use = false;  // some record carries bytes behind its name (Rock Ridge)
  bool joliet = false;      // a supplementary descriptor with a UCS-2 escape sequence
};

struct image_view {
  std::vector<listed> entries;            // every directory, depth first
  std::map<std::string, image_dir> dirs;  // DOS path ("" = root) -> extent and size
  image_traits traits;
};

std::string dos_name(const uint8_t* id, uint8_t n) {
  if (n == 1 && id[0] == 0) return ".";
  if (n == 1 && id[0] == 1) return "..";
  std::string s(reinterpret_cast<const char*>(id), n);
  if (size_t semi = s.find(';'); semi != std::string::npos) s.resize(semi);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return upper(s);
}

// The DOS date and time words of a 7-byte recording date, for years DOS
// holds.
uint16_t dos_date(const uint8_t* d) { return uint16_t((d[0] - 80) << 9 | d[1] << 5 | d[2]); }
uint16_t dos_time(const uint8_t* d) { return uint16_t(d[3] << 11 | d[4] << 5 | d[5] / 2); }

void read_dir(const std::vector<uint8_t>& img, const std::string& dos_at, image_dir dir, image_view& v) {
  v.dirs[dos_at] = dir;
  std::vector<std::pair<std::string, image_dir>> subdirs;  // DOS path, where
  for (uint32_t off = 0; off < dir.size;) {
    const uint8_t* r = img.data() + size_t(dir.extent) * 2048 + off;
    if (r[0] == 0) {  // the rest of the sector is padding
      off = (off / 2048 + 1) * 2048;
      continue;
    }
    const uint8_t n = r[32];
    std::string name = dos_name(r + 33, n);
    bool is_dir = r[25] & 0x02;
    const std::string id(reinterpret_cast<const char*>(r + 33), n);
    v.traits.versions |= id.find(';') != std::string::npos;
    v.traits.lower_case |= std::any_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    v.traits.system_use |= r[0] > 33 + n + (n % 2 == 0);
    listed e{dos_at.empty() ? name : dos_at + "\\" + name, uint8_t(is_dir ? 0x10 : 0x01), le32(r + 10),
             dos_date(r + 18), dos_time(r + 18)};
    v.entries.push_back(e);
    if (is_dir && name != "." && name != "..") subdirs.push_back({e.path, {le32(r + 2) + r[1], le32(r + 10)}});
    off += r[0];
  }
  for (const auto& [path, d] : subdirs) read_dir(img, path, d, v);
}

image_view read_image(const std::string& path) {
  std::vector<uint8_t> img = slurp(path);
  if (img.size() < 17 * 2048 || img[16 * 2048] != 1 || std::memcmp(&img[16 * 2048 + 1], "CD001", 5) != 0)
    throw std::runtime_error(path + ": no primary volume descriptor");
  const uint8_t* root = &img[16 * 2048 + 156];
  image_view v;
  read_dir(img, "", {le32(root + 2) + root[1], le32(root + 10)}, v);
  for (size_t d = 17 * 2048; d + 2048 <= img.size() && img[d] != 255; d += 2048)
    if (img[d] == 2 && img[d + 88] == '%' && img[d + 89] == '/') v.traits.joliet = true;
  return v;
}

// ---------------------------------------------------------------- the images

struct variant {
  const char* name;
  bool xorriso;
  std::vector<std::string> args;
  image_traits traits;  // what the image must show of them
};

// xorriso writes Rock Ridge fields unless told not to.
const variant variants[] = {
    {"xorriso plain", true, {"--norock"}, {.versions = true}},
    {"genisoimage plain", false, {}, {.versions = true}},
    {"xorriso Rock Ridge and Joliet", true, {"-R", "-J"}, {.versions = true, .system_use = true, .joliet = true}},
    {"genisoimage Rock Ridge and Joliet", false, {"-R", "-J"}, {.versions = true, .system_use = true, .joliet = true}},
    {"xorriso without version numbers", true, {"--norock", "-N"}, {}},
    {"genisoimage without version numbers", false, {"-N"}, {}},
    {"xorriso lower case",
     true,
     {"--norock", "-relaxed-filenames", "-allow-lowercase"},
     {.versions = true, .lower_case = true}},
    {"genisoimage lower case",
     false,
     {"-relaxed-filenames", "-allow-lowercase"},
     {.versions = true, .lower_case = true}},
};

struct made_image {
  const variant* made_as;
  std::string name, path;
  std::shared_ptr<rig::disc> disc;
  image_view view;
};

struct suite_data {
  rig::temp_dir tmp;
  std::vector<rig::tree_entry> tree = make_tree();
  std::map<std::string, std::string> contents;  // DOS path -> bytes
  std::map<std::string, std::string> source;    // DOS path -> path in the tree
  std::map<std::string, time_t> mtimes;         // DOS path -> modification time
  std::vector<made_image> images;
};

class CrossCheck : public on_both {
 protected:
  static void SetUpTestSuite() {
    data_ = new suite_data;
    suite_data& s = *data_;
    std::string src = rig::write_tree(s.tmp, "tree", s.tree);
    // Times last, directories after their files (a new file changes its
    // directory's time).
    std::vector<std::string> dirs;
    for (size_t k = 0; k < s.tree.size(); ++k) {
      const auto& e = s.tree[k];
      std::string p = e.path;
      if (p.back() == '/') {
        dirs.push_back(p);
        continue;
      }
      std::string dos = upper(p);
      std::replace(dos.begin(), dos.end(), '/', '\\');
      s.contents[dos] = e.contents;
      s.source[dos] = p;
      set_mtime(src + "/" + p, mtime_for(k));
      for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
        dirs.push_back(p.substr(0, slash + 1));
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (size_t k = 0; k < dirs.size(); ++k) set_mtime(src + "/" + dirs[k], mtime_for(1000 + k));

    for (size_t k = 0; k < std::size(variants); ++k) {
      const variant& v = variants[k];
      std::string image = s.tmp / ("v" + std::to_string(k) + ".iso");
      std::vector<std::string> argv =
          v.xorriso ? std::vector<std::string>{"xorriso", "-as", "mkisofs"} : std::vector<std::string>{"genisoimage"};
      argv.insert(argv.end(), {"-quiet", "-V", "CROSSCHECK", "-o", image});
      argv.insert(argv.end(), v.args.begin(), v.args.end());
      argv.push_back(src);
      rig::run_tool(argv);
      s.images.push_back({&v, v.name, image, rig::open_iso(image), read_image(image)});
    }
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }

  static suite_data& data() { return *data_; }

  // A PC with the program on D: and this image in the drive.
  std::unique_ptr<rig::pc> pc_with(const made_image& img) {
    auto p = std::make_unique<rig::pc>(config());
    p->add_cdrom("MSCD001", 1).unit(0).insert(img.disc);
    EXPECT_EQ(p->run("/D:MSCD001").exit_code, 0);
    return p;
  }

  static suite_data* data_;
};
suite_data* CrossCheck::data_ = nullptr;
VTX_ON_BOTH(CrossCheck);

// Every entry under dir, as find first / find next with attribute 16h give
// them, depth first in the order found.
void dos_listing(rig::dos_api& dos, const std::string& dir, std::vector<listed>& out) {
  std::vector<std::string> subdirs;
  for (const auto& f : dos.list("D:\\" + dir + (dir.empty() ? "" : "\\") + "*.*", 0x16)) {
    listed e{dir.empty() ? f.name : dir + "\\" + f.name, f.attr, f.size, f.date, f.time};
    out.push_back(e);
    if ((f.attr & 0x10) && f.name != "." && f.name != "..") subdirs.push_back(e.path);
  }
  for (const auto& d : subdirs) dos_listing(dos, d, out);
}

// The length of the k-th read at pos: reads that stop one byte short of a
// sector end, read that last byte alone, cross a sector end by one byte,
// run to a sector end over whole sectors, and odd lengths in between.
uint32_t piece(size_t k, uint32_t pos) {
  const uint32_t to_end = 2048 - pos % 2048;
  switch (k % 6) {
    case 0:
      return to_end > 1 ? to_end - 1 : 1;
    case 1:
      return 1;
    case 2:
      return 2049;
    case 3:
      return 1237;
    case 4:
      return to_end + 3 * 2048;
    default:
      return 30001;
  }
}

// Reads a whole file in pieces, starting the cycle of lengths at a
// different place for each file; a read at the end gives nothing.
std::string read_in_pieces(rig::dos_api& dos, const std::string& path, size_t start) {
  auto h = dos.open("D:\\" + path);
  EXPECT_TRUE(h.ok) << path << ": error " << h.error;
  if (!h.ok) return {};
  std::string got;
  for (size_t k = start;; ++k) {
    uint32_t want = piece(k, uint32_t(got.size()));
    auto r = dos.read(h.value, want);
    EXPECT_TRUE(r.ok) << path << " at " << got.size() << ": error " << r.error;
    if (!r.ok) break;
    got.append(r.value.begin(), r.value.end());
    if (r.value.size() < want || got.size() > big_size * 2) break;
  }
  auto again = dos.read(h.value, 100);
  EXPECT_TRUE(again.ok && again.value.empty()) << path << ": a read at the end gives nothing";
  EXPECT_TRUE(dos.close(h.value).ok) << path;
  return got;
}

// The first offset at which two byte strings differ.
std::string first_difference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "the same";
  return "differ from byte " + std::to_string(i) + " (sector " + std::to_string(i / 2048) + "); got " +
         std::to_string(got.size()) + " bytes, want " + std::to_string(want.size());
}

// ---------------------------------------------------------------- the images themselves

// The reader and the tools agree with the tree: every file with its size,
// every directory, nothing else. Without this the listings below would
// compare the program with a wrong picture.
TEST_P(CrossCheck, ImagesHoldTheTree) {
  const suite_data& s = data();
  for (const auto& img : s.images) {
    SCOPED_TRACE(img.name);
    std::map<std::string, uint32_t> files;
    std::set<std::string> dirs;
    for (const auto& e : img.view.entries) {
      std::string leaf = e.path.substr(e.path.rfind('\\') + 1);
      if (leaf == "." || leaf == "..") continue;
      if (e.attr & 0x10)
        dirs.insert(e.path);
      else
        files[e.path] = e.size;
    }
    EXPECT_EQ(files.size(), s.contents.size());
    for (const auto& [path, bytes] : s.contents) EXPECT_EQ(files[path], bytes.size()) << path;
    EXPECT_EQ(dirs, (std::set<std::string>{"A", "A\\B", "A\\B\\C", "A\\B\\C\\D", "A\\B\\C\\D\\E", "A\\B2", "EMPTYDIR",
                                           "MANY"}));
    const image_traits& t = img.view.traits;
    EXPECT_EQ(t.versions, img.made_as->traits.versions);
    EXPECT_EQ(t.lower_case, img.made_as->traits.lower_case);
    EXPECT_EQ(t.system_use, img.made_as->traits.system_use);
    EXPECT_EQ(t.joliet, img.made_as->traits.joliet);
    // The directory of 3,000 files is more than 64 KiB of records (more
    // than 32 sectors), with or without Rock Ridge fields.
    EXPECT_GT(img.view.dirs.at("MANY").size, 65536u);
  }
}

// ---------------------------------------------------------------- listings

TEST_P(CrossCheck, RecursiveListingIsExactlyTheTree) {
  for (const auto& img : data().images) {
    SCOPED_TRACE(img.name);
    auto p = pc_with(img);
    rig::dos_api dos(*p);
    std::vector<listed> got;
    dos_listing(dos, "", got);
    const auto& want = img.view.entries;
    EXPECT_EQ(got.size(), want.size());
    int shown = 0;
    for (size_t i = 0; i < std::min(got.size(), want.size()) && shown < 5; ++i)
      if (!(got[i] == want[i])) {
        ADD_FAILURE() << "entry " << i << ": got " << got[i] << ", want " << want[i];
        ++shown;
      }
  }
}

// The directory of 3,000 files (more than 32 sectors, more than 64 KiB of
// records; the recursive listing above has every entry of it): templates
// that take entries from its last sectors, and a name looked up there.
TEST_P(CrossCheck, LargeDirectoryTemplatesReachItsEnd) {
  for (const auto& img : data().images) {
    SCOPED_TRACE(img.name);
    auto p = pc_with(img);
    rig::dos_api dos(*p);
    std::vector<std::string> names;
    for (const auto& f : dos.list("D:\\MANY\\F29?1.*", 0x16)) names.push_back(f.name);
    std::vector<std::string> want;
    for (int i = 2901; i < many_files; i += 10) want.push_back(upper(many_name(i)));
    EXPECT_EQ(names, want);
    auto last = dos.find_first("D:\\MANY\\F2999.DAT", 0);
    ASSERT_TRUE(last.ok) << last.error;
    EXPECT_EQ(last.value.size, data().contents.at("MANY\\F2999.DAT").size());
    auto attr = dos.getattr("D:\\MANY\\F2998.DAT");
    ASSERT_TRUE(attr.ok) << attr.error;
    EXPECT_EQ(attr.value, 0x01);
  }
}

// ---------------------------------------------------------------- reading

// Every file of the tree, opened and read in odd pieces, is the file that
// went into the image. Of the 3,000 small files every 499th and the last
// stand for the rest: each open walks that directory's sectors. For a few
// files libcdio's iso-read gives its own reading of the image, which must
// agree with what the program returned.
TEST_P(CrossCheck, EveryFileReadsBackByteForByte) {
  const std::set<std::string> iso_read_picks = {"BIG.BIN", "S2049.DAT", "ONE.DAT", "A\\B\\C\\D\\E\\DEEP.TXT",
                                                "MANY\\F2999.DAT"};
  for (const auto& img : data().images) {
    SCOPED_TRACE(img.name);
    auto p = pc_with(img);
    rig::dos_api dos(*p);
    size_t k = 0, small = 0, wrong = 0;
    for (const auto& [path, want] : data().contents) {
      if (path.starts_with("MANY\\") && small++ % 499 != 0 && path != "MANY\\F2999.DAT") continue;
      std::string got = read_in_pieces(dos, path, k++);
      if (got != want && ++wrong <= 5) ADD_FAILURE() << path << ": " << first_difference(got, want);
      if (!iso_read_picks.count(path)) continue;
      // iso-read looks names up as it lists them: lower case, no version.
      std::string out = data().tmp / "iso-read.out";
      rig::run_tool({"iso-read", "-i", img.path, "-e", "/" + data().source.at(path), "-o", out});
      auto theirs = slurp(out);
      EXPECT_EQ(got, std::string(theirs.begin(), theirs.end())) << path << ": iso-read reads it otherwise";
    }
  }
}

}  // namespace
}  // namespace vtx_test
