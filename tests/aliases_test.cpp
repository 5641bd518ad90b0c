// Identifiers DOS cannot show: long names of ISO 9660 levels 2 and 3, names
// with blanks, several dots or characters DOS refuses get an 8.3 alias made
// from the place of their record; names that are 8.3 already keep them.
// The conversion on the native build, then discs made by Debian's xorriso
// and genisoimage listed, opened and copied through DOS on both backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "dos_scenario.h"
#include "redir/names.h"
#include "rig/images/builder.h"
#include "rig/images/fixtures.h"
#include "rig/shell/shell.h"

namespace {

using namespace vtx_test;
namespace fs = std::filesystem;

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------- the conversion

struct converted {
  std::string fcb;
  bool alias;
};

converted convert(const std::string& ident, uint32_t place) {
  char out[13];
  for (char& c : out) c = '#';  // bytes the conversion must not touch
  bool alias = dos_name(out + 1, uint8_t(ident.size()), ident.data(), place);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(out[12], '#');
  return {std::string(out + 1, 11), alias};
}

TEST(AliasNames, EightThreeNamesAreKeptOthersGetAliases) {
  struct named {
    std::string ident;
    uint32_t place;
    std::string fcb;
    bool alias;
  };
  const named cases[] = {
      // 8.3 names, as to_fcb_name has always given them.
      {"README.TXT;1", 5, "README  TXT", false},
      {"DIR", 5, "DIR        ", false},
      {std::string(1, '\0'), 5, ".          ", false},
      {std::string(1, '\1'), 5, "..         ", false},
      {"NOEXT.;1", 5, "NOEXT      ", false},
      {"ABCDEFGH.ABC;12", 5, "ABCDEFGHABC", false},
      {"ABC.TXT;", 5, "ABC     TXT", false},
      {"readme.txt;1", 5, "README  TXT", false},
      {"LONGFI~1.TXT;1", 5, "LONGFI~1TXT", false},  // a recorder's own 8.3 name
      {"A!#$%&'(.)-@", 5, "A!#$%&'()-@", false},    // every punctuation DOS takes
      {"{}~^_`", 5, "{}~^_`     ", false},
      {"\xE4"
       "bc.def",
       5,
       "\xE4"
       "BC     DEF",
       false},
      // Too long: the first characters that fit, "~", the place in A to P.
      {"LongFileName1.text;1", 2, "LONGFI~CTEX", true},
      {"LongFileName2.text;1", 3, "LONGFI~DTEX", true},
      {"ABCDEFGHI", 2, "ABCDEF~C   ", true},
      {"NAME.TEXT", 2, "NAME~C  TEX", true},
      {"VERY_LONG_DIRECTORY_NAME_HE.DAT;1", 0x1F, "VERY_~BPDAT", true},
      // Blanks, several dots, characters DOS refuses, no name part.
      {"Read Me First.txt;1", 0x1F, "READM~BPTXT", true},
      {"x y.txt;1", 2, "XY~C    TXT", true},
      {"archive.tar.gz;1", 4, "ARCHIV~EGZ ", true},
      {"A.B.C", 5, "AB~F    C  ", true},
      {"a.b c", 2, "A~C     BC ", true},
      {"A+B=C.TXT", 2, "ABC~C   TXT", true},
      {".TXT", 2, "~C      TXT", true},
      {"+", 0, "~A         ", true},
      {"A;B", 2, "AB~C       ", true},  // not a version
      {"ABC.TXT;1;2", 2, "ABC~C   TXT", true},
      {std::string("AB\0CD", 5), 2, "ABCD~C     ", true},
      {"DOT.", 2, "DOT        ", false},
      {"Program Files", 0x40, "PROGR~EA   ", true},
      // The widest place a directory can have leaves one stem character.
      {"archive.tar.gz", 0x3FFFFF, "A~DPPPPPGZ ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ident);
    converted got = convert(c.ident, c.place);
    EXPECT_EQ(got.fcb, c.fcb);
    EXPECT_EQ(got.alias, c.alias);
  }
}

TEST(AliasNames, ThePlaceIsReadBackFromTheAliasOnly) {
  for (uint32_t place : {0u, 1u, 15u, 16u, 63u, 64u, 0x880u, 0xFFFFu, 0x10000u, 0x3FFFFFu}) {
    SCOPED_TRACE(place);
    for (const char* ident : {"Long file name number 0999.text", "x y", ".d", "A B C D E F G H"}) {
      converted c = convert(ident, place);
      ASSERT_TRUE(c.alias);
      EXPECT_EQ(alias_place(c.fcb.c_str()), place) << c.fcb;
    }
  }
  struct shaped {
    const char* fcb;
    uint32_t place;
  };
  const shaped cases[] = {
      {"LONGFI~1TXT", no_place},  // digits: a recorder's numbering
      {"LONGFILETXT", no_place}, {"LONGFI~ TXT", no_place}, {"LONG~Q  TXT", no_place},  // Q is no code letter
      {"~ABCDEFGTXT", no_place},  // seven letters: no stem left, and too wide
      {"A~B C   TXT", no_place}, {"ABCDEFGHTXT", no_place}, {"A~ABCDEF   ", 0x012345},
      {"~P         ", 15},       {"X~BA    TXT", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(alias_place(c.fcb), c.place) << c.fcb;
}

// Records as close as they can stand: 120 two-character identifiers DOS
// refuses, 36 bytes apart over three sectors, each its own alias and each
// opened to its own contents; and a template that reads like an alias but
// holds a "?" searches the whole directory.
class AliasesDense : public on_both {};
VTX_ON_BOTH(AliasesDense);

TEST_P(AliasesDense, RecordsThirtySixBytesApartGetDistinctAliases) {
  std::vector<rig::iso_node> files;
  // Neighbours differ only in the refused character, so their aliases
  // differ only in their places.
  for (char c = 'A'; c < 'A' + 40; ++c)
    for (char sign : {'+', ',', '='}) files.push_back(rig::iso_node::file({c, sign}, std::string{'<', c, sign, '>'}));
  // A real 8.3 name in the first sector that a template with a "?" and an
  // alias's code (a place in the last sector) also takes.
  files.push_back(rig::iso_node::file("Q~BA", "<Q~BA>"));
  rig::iso_options o;
  o.file_versions = false;
  auto img = rig::build_iso(rig::iso_node::directory("", {rig::iso_node::directory("D", files)}), o);
  ASSERT_GE(img.where.at("/D").size, 3u * 2048);
  cd_pc pc(config(), img.bytes, false);
  auto listed = pc.dos.list("D:\\D\\*.*", 0);
  ASSERT_EQ(listed.size(), files.size());
  std::set<std::string> names, contents;
  for (const auto& f : listed) {
    names.insert(f.name);
    auto got = pc.dos.read_file("D:\\D\\" + f.name);
    ASSERT_TRUE(got.ok) << f.name << ": error " << got.error;
    contents.insert(text(got.value));
  }
  EXPECT_EQ(names.size(), files.size());
  EXPECT_EQ(contents.size(), files.size());
  auto q = pc.dos.find_first("D:\\D\\?~BA", 0);
  ASSERT_TRUE(q.ok) << q.error;
  EXPECT_EQ(q.value.name, "Q~BA");
}

// Which record a name means when several could: records in the order
// given (no sorting), so that a record whose old cut name is spelled like
// a later record's alias or real name stands first.
TEST_P(AliasesDense, AliasesAndRealNamesWinOverOldCutNamesBeforeThem) {
  rig::iso_options o;
  o.file_versions = false;
  o.sort_entries = false;
  // ".", ".." (34 bytes each), then at byte 68 "X~D Y" (38 bytes, cut name
  // X~D), at 106 "X+" (place 106 / 32 = 3: alias X~D), at 142 a long name
  // (place 4) whose cut name is LONGFILE.NAM, then the real LONGFILE.NAM.
  std::vector<rig::iso_node> files;
  for (const char* n : {"X~D Y", "X+", "LONGFILENAME.TXT", "LONGFILE.NAM"})
    files.push_back(rig::iso_node::file(n, std::string("<") + n + ">"));
  auto img = rig::build_iso(rig::iso_node::directory("", {rig::iso_node::directory("D", files)}), o);
  cd_pc pc(config(), img.bytes, false);
  struct lookup {
    const char* name;
    const char* contents;
  };
  const lookup cases[] = {
      {"X~D", "<X+>"},                         // an alias, not the cut name before it
      {"LONGFILE.NAM", "<LONGFILE.NAM>"},      // a real name, not the cut name before it
      {"X~DY~C", "<X~D Y>"},                   // the first record by its own alias
      {"LONGFI~E.TXT", "<LONGFILENAME.TXT>"},  // and the long name by its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pc.dos.read_file(std::string("D:\\D\\") + c.name);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(text(got.value), c.contents);
  }
  std::vector<std::string> names;
  for (const auto& f : pc.dos.list("D:\\D\\*.*", 0)) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X~DY~C", "X~D", "LONGFI~E.TXT", "LONGFILE.NAM"}));
}

// ---------------------------------------------------------------- discs from Debian's tools

constexpr int many_names = 1000;

std::string many_name(int i) {
  char n[48];
  std::snprintf(n, sizeof n, "Long file name number %04d.text", i);
  return n;
}

// Every file says where it belongs, so a file opened under an alias shows
// which one it is.
std::vector<rig::tree_entry> long_tree() {
  std::vector<std::string> files = {
      "LongFileName1.text",
      "LongFileName2.text",
      "Read Me First.txt",
      "archive.tar.gz",
      "a.b.c.d",
      "README.TXT",
      "LONGFI~1.TXT",  // a recorder's own 8.3 name
      "README~B.TXT",  // an 8.3 name in the form of an alias whose place is ".."
      "Program Files/x y.txt",
      "Program Files/Nested directory name/deep file.txt",
      "Program Data/data.txt",
  };
  for (int i = 0; i < many_names; ++i) files.push_back("many/" + many_name(i));
  std::vector<rig::tree_entry> t;
  for (const auto& f : files) t.push_back({f, "contents of " + f + "\r\n"});
  return t;
}

struct disc_variant {
  const char* name;
  bool xorriso;
  std::vector<std::string> args;
  bool relaxed;  // the names keep their case, blanks and "~"
};

const disc_variant disc_variants[] = {
    {"xorriso level 3", true, {"-iso-level", "3", "--norock"}, false},
    {"genisoimage level 3", false, {"-iso-level", "3"}, false},
    {"xorriso relaxed", true, {"-l", "-relaxed-filenames", "-allow-lowercase", "--norock"}, true},
    {"genisoimage relaxed", false, {"-l", "-relaxed-filenames", "-allow-lowercase"}, true},
};

uint32_t le32(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A directory of the image as its records have it, in disc order.
struct image_record {
  std::string ident;
  bool dir;
  uint32_t extent, size;
};
struct image_dir {
  uint32_t extent = 0, size = 0;
  std::vector<image_record> records;
};

image_dir read_dir(const std::vector<uint8_t>& img, uint32_t extent, uint32_t size) {
  image_dir d{extent, size, {}};
  for (uint32_t off = 0; off < size;) {
    const uint8_t* r = img.data() + size_t(extent) * 2048 + off;
    if (r[0] == 0) {
      off = (off / 2048 + 1) * 2048;
      continue;
    }
    d.records.push_back({std::string(reinterpret_cast<const char*>(r + 33), r[32]), (r[25] & 2) != 0,
                         le32(r + 2) + r[1], le32(r + 10)});
    off += r[0];
  }
  return d;
}

struct made_disc {
  const disc_variant* v;
  std::string path;
  std::vector<uint8_t> bytes;
};

class Aliases : public on_both {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new rig::temp_dir;
    discs_ = new std::vector<made_disc>;
    for (const auto& v : disc_variants) {
      std::string name = "v" + std::to_string(discs_->size()) + ".iso";
      name = v.xorriso ? rig::make_xorriso_iso(*tmp_, name, long_tree(), "ALIASES", v.args)
                       : rig::make_genisoimage_iso(*tmp_, name, long_tree(), "ALIASES", v.args);
      std::ifstream in(name, std::ios::binary);
      discs_->push_back({&v, name, {std::istreambuf_iterator<char>(in), {}}});
    }
  }
  static void TearDownTestSuite() {
    delete discs_;
    delete tmp_;
  }
  static rig::temp_dir* tmp_;
  static std::vector<made_disc>* discs_;
};
rig::temp_dir* Aliases::tmp_ = nullptr;
std::vector<made_disc>* Aliases::discs_ = nullptr;
VTX_ON_BOTH(Aliases);

// Lists every directory through DOS and holds each listing against the
// records of that directory on the disc: one entry per record, in disc
// order, no two alike, 8.3 identifiers under their own names; then opens
// every file by its listed path and gives what it read by path.
void walk_disc(rig::dos_api& dos, const std::vector<uint8_t>& img, const std::string& dos_dir, uint32_t extent,
               uint32_t size, std::map<std::string, std::string>& read, int& dirs) {
  ++dirs;
  image_dir d = read_dir(img, extent, size);
  auto listed = dos.list("D:\\" + dos_dir + (dos_dir.empty() ? "" : "\\") + "*.*", 0x16);
  ASSERT_EQ(listed.size(), d.records.size()) << "D:\\" << dos_dir;
  std::set<std::string> names;
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto& f = listed[i];
    const image_record& r = d.records[i];
    EXPECT_TRUE(names.insert(f.name).second) << dos_dir << ": " << f.name << " twice";
    EXPECT_EQ((f.attr & 0x10) != 0, r.dir) << f.name;
    EXPECT_EQ(f.size, r.size) << f.name;
    if (i < 2) continue;
    std::string id = r.ident.substr(0, r.ident.find(';'));
    if (!id.empty() && id.back() == '.') id.pop_back();
    for (char& c : id) c = char(std::toupper(uint8_t(c)));
    // An identifier of up to eight letters or digits, a dot and up to three
    // more keeps it; every other one here shows an alias.
    const size_t dot = std::min(id.find('.'), id.size());
    const bool plain = dot >= 1 && dot <= 8 && id.size() - dot <= 4 && std::count(id.begin(), id.end(), '.') <= 1 &&
                       std::all_of(id.begin(), id.end(),
                                   [](char c) { return std::isalnum(uint8_t(c)) || c == '.' || c == '_' || c == '~'; });
    if (plain)
      EXPECT_EQ(f.name, id);
    else
      EXPECT_NE(f.name.find('~'), std::string::npos) << id << " as " << f.name;
    std::string path = dos_dir.empty() ? f.name : dos_dir + "\\" + f.name;
    if (r.dir) {
      walk_disc(dos, img, path, r.extent, r.size, read, dirs);
    } else {
      auto got = dos.read_file("D:\\" + path);
      EXPECT_TRUE(got.ok) << path << ": error " << got.error;
      read[path] = text(got.value);
    }
  }
}

// On each disc every directory lists as many entries as it has records,
// no two alike, and every file opens under its listed name with its own
// contents: nothing of the disc is out of DOS's reach.
TEST_P(Aliases, EveryFileOfTheDiscIsListedAndOpens) {
  const auto tree = long_tree();
  for (const auto& disc : *discs_) {
    SCOPED_TRACE(disc.v->name);
    cd_pc pc(config(), disc.bytes, false);
    ASSERT_TRUE(pc.mounted);
    const uint8_t* root = &disc.bytes[16 * 2048 + 156];
    std::map<std::string, std::string> read;
    int dirs = 0;
    walk_disc(pc.dos, disc.bytes, "", le32(root + 2) + root[1], le32(root + 10), read, dirs);
    EXPECT_EQ(dirs, 5);
    std::multiset<std::string> want, got;
    for (const auto& e : tree) want.insert(e.contents);
    for (const auto& [path, bytes] : read) got.insert(bytes);
    EXPECT_EQ(got, want);
  }
}

// A relaxed disc keeps every character its recorder was given. Each of
// those DOS does not take in a name (the separators and wildcards of its
// command line, brackets, quotes, a blank) makes the identifier an alias:
// every file is listed under a name made only of characters DOS takes, and
// opens under it with its own contents.
TEST_P(Aliases, CharactersDosRefusesMakeAnAlias) {
  const std::string refused = " \"*+,/:;<=>?[\\]|";
  std::vector<rig::tree_entry> tree;
  for (char c : refused)
    if (c != '/') tree.push_back({std::string("a") + c + "b.txt", std::string("the one with ") + c});
  for (const auto& v : disc_variants) {
    if (!v.relaxed) continue;
    SCOPED_TRACE(v.name);
    std::string name = std::string("refused-") + (v.xorriso ? "x" : "g") + ".iso";
    name = v.xorriso ? rig::make_xorriso_iso(*tmp_, name, tree, "REFUSED", v.args)
                     : rig::make_genisoimage_iso(*tmp_, name, tree, "REFUSED", v.args);
    std::ifstream in(name, std::ios::binary);
    cd_pc pc(config(), {std::istreambuf_iterator<char>(in), {}}, false);
    ASSERT_TRUE(pc.mounted);
    auto listed = pc.dos.list("D:\\*.*", 0);
    ASSERT_EQ(listed.size(), tree.size());
    std::multiset<std::string> want, got;
    for (const auto& e : tree) want.insert(e.contents);
    for (const auto& f : listed) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.name.find_first_of(refused), std::string::npos);
      EXPECT_NE(f.name.find('~'), std::string::npos);
      auto r = pc.dos.read_file("D:\\" + f.name);
      EXPECT_TRUE(r.ok) << r.error;
      got.insert(text(r.value));
    }
    EXPECT_EQ(got, want);
  }
}

// Names that mean one record whatever else the directory holds: an 8.3
// name that looks like an alias means itself; the old cut form of a long
// name (cut at a blank, a dot or after 11 characters) still finds the
// first record it found; an alias whose place holds another record, or
// none, finds nothing.
TEST_P(Aliases, RealNamesAndOldCutNames) {
  for (const auto& disc : *discs_) {
    SCOPED_TRACE(disc.v->name);
    cd_pc pc(config(), disc.bytes, false);
    struct lookup {
      const char* path;
      const char* contents;  // null: not found
      bool relaxed_only;
    };
    const lookup cases[] = {
        {"D:\\README.TXT", "README.TXT", false},
        {"D:\\LONGFI~1.TXT", "LONGFI~1.TXT", true},
        {"D:\\README~B.TXT", "README~B.TXT", true},
        {"D:\\LONGFILE.NAM", "LongFileName1.text", false},         // LONGFILENAME1.TEXT cut after 11
        {"D:\\PROGRAM\\DATA.TXT", "Program Data/data.txt", true},  // "Program Data" cut at its blank
        {"D:\\READ", "Read Me First.txt", true},
        {"D:\\README~C.TXT", nullptr, false},  // the place of a record that gives another alias
        {"D:\\READM~DP.TXT", nullptr, false},  // a place past the records of the sector
        {"D:\\READ~BAA.TXT", nullptr, false},  // a sector past the directory's end
    };
    for (const auto& c : cases) {
      if (c.relaxed_only && !disc.v->relaxed) continue;
      SCOPED_TRACE(c.path);
      auto got = pc.dos.read_file(c.path);
      if (!c.contents) {
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, 2);
        continue;
      }
      ASSERT_TRUE(got.ok) << got.error;
      EXPECT_EQ(text(got.value), std::string("contents of ") + c.contents + "\r\n");
    }
  }
}

// An alias is looked up by reading the one directory sector it names: in
// the directory of 1,000 long names, opening the last of them reads, of
// that directory, only its first sector (which gives the directory's own
// entry on the way) and the one holding the record; a search for it
// starts there.
TEST_P(Aliases, AnAliasReadsOneDirectorySector) {
  for (const auto& disc : *discs_) {
    SCOPED_TRACE(disc.v->name);
    cd_pc pc(config(), disc.bytes, false);
    const uint8_t* root = &disc.bytes[16 * 2048 + 156];
    image_dir r = read_dir(disc.bytes, le32(root + 2) + root[1], le32(root + 10));
    auto many = std::find_if(r.records.begin(), r.records.end(),
                             [](const image_record& x) { return x.ident == "MANY" || x.ident == "many"; });
    ASSERT_NE(many, r.records.end());
    auto listed = pc.dos.list("D:\\MANY\\*.*", 0);
    ASSERT_EQ(listed.size(), size_t(many_names));
    const uint32_t sectors = (many->size + 2047) / 2048;
    ASSERT_GT(sectors, 20u);
    for (const std::string& name : {listed.back().name, listed[500].name}) {
      SCOPED_TRACE(name);
      size_t mark = pc.drv.log.size();
      auto h = pc.dos.open("D:\\MANY\\" + name);
      ASSERT_TRUE(h.ok) << h.error;
      pc.dos.close(h.value);
      // The sector the alias names: its letters after "~" give the place,
      // whose high bits count sectors from the directory's last.
      uint32_t place = 0;
      for (size_t i = name.find('~') + 1; i < name.size() && name[i] != '.'; ++i) place = place << 4 | (name[i] - 'A');
      const uint32_t at = sectors - 1 - (place >> 6);
      // Of MANY, only that sector and the first (the directory's own entry)
      // may be read; the one the buffer still holds is not read again.
      std::set<uint32_t> in_many;
      for (uint32_t s : pc.reads(mark))
        if (s >= many->extent && s < many->extent + sectors) in_many.insert(s - many->extent);
      in_many.erase(0);
      in_many.erase(at);
      EXPECT_TRUE(in_many.empty()) << testing::PrintToString(in_many);
      // Find first of the alias starts its walk at that sector: none before
      // it is read (but the first, for the directory's own entry).
      mark = pc.drv.log.size();
      auto f = pc.dos.find_first("D:\\MANY\\" + name, 0);
      ASSERT_TRUE(f.ok) << f.error;
      EXPECT_EQ(f.value.name, name);
      EXPECT_FALSE(pc.dos.find_next().ok);
      std::set<uint32_t> walked;
      for (uint32_t s : pc.reads(mark))
        if (s > many->extent && s < many->extent + sectors) walked.insert(s - many->extent);
      for (uint32_t s : walked) EXPECT_GE(s, at);
    }
  }
}

// The shell's DIR /S, TREE and XCOPY /S reach every directory and file; the
// copies are the files byte for byte.
TEST_P(Aliases, ShellCopiesEveryFile) {
  const auto tree = long_tree();
  for (const auto& disc : *discs_) {
    SCOPED_TRACE(disc.v->name);
    rig::temp_dir host;
    rig::pc p(config());
    std::ostringstream out;
    // XCOPY of a directory of 1,000 files opens each one by a lookup that
    // scans the directory: far more steps than a listing, though it ends.
    rig::shell_config sc;
    sc.command_steps = 200'000'000;
    rig::shell sh(p, out, sc);
    p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(disc.bytes));
    ASSERT_TRUE(sh.install("/D:MSCD001")) << out.str();
    out.str("");
    ASSERT_TRUE(sh.execute("XCOPY D:\\ \"" + (host / "out") + "\" /S")) << out.str();
    EXPECT_NE(out.str().find(std::to_string(tree.size()) + " file(s) copied"), std::string::npos) << out.str();
    std::multiset<std::string> want, got;
    for (const auto& e : tree) want.insert(e.contents);
    for (const auto& f : fs::recursive_directory_iterator(host / "out"))
      if (f.is_regular_file()) {
        std::ifstream in(f.path(), std::ios::binary);
        got.insert(std::string(std::istreambuf_iterator<char>(in), {}));
      }
    EXPECT_EQ(got, want);

    out.str("");
    ASSERT_TRUE(sh.execute("DIR D:\\ /S /B")) << out.str();
    std::istringstream lines(out.str());
    size_t entries = 0;
    for (std::string l; std::getline(lines, l);) entries += l.starts_with("D:\\");
    EXPECT_EQ(entries, tree.size() + 4) << out.str().substr(0, 2000);  // the four directories too

    out.str("");
    ASSERT_TRUE(sh.execute("TREE D:\\ /F")) << out.str();
    std::istringstream tree_lines(out.str());
    size_t dirs = 0, files = 0;
    for (std::string l; std::getline(tree_lines, l);) {
      size_t at = l.find_first_not_of("| ");
      if (at == std::string::npos) continue;
      if (l.compare(at, 4, "+---") == 0 || l.compare(at, 4, "\\---") == 0)
        ++dirs;
      else if (l != "D:\\" && !l.starts_with("Directory PATH") && !l.starts_with("C:\\>"))
        ++files;
    }
    EXPECT_EQ(dirs, 4u);
    EXPECT_EQ(files, tree.size()) << out.str().substr(0, 2000);
  }
}

}  // namespace
