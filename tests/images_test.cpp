// Disc images (plain, CUE/BIN, track files), our image builder checked
// field by field and against libcdio's readers, and the tool fixtures.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "rig/images/builder.h"
#include "rig/images/disc.h"
#include "rig/images/fixtures.h"

namespace rig {
namespace {

// Builds disc images in memory, then checks them by reading bytes at fixed offsets and by passing
// the same images to iso-info and iso-read, so a mistake shared by the builder and these tests can
// still show. Images that must be opened from disk are first written into a temp_dir. The disc
// tests turn an image, track file or cue sheet into a disc and check its track table in logical
// sectors, where logical 0 is the address 00:02:00 and a second holds 75 sectors. The builder
// tests rely on the positions build_iso returns beside the bytes, and compare those with what the
// descriptors and records say.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// The low half comes first. The high half is widened before the shift, because a uint16_t promotes
// to int and a value of 8000h or more would not fit after moving up 16 bits.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return le16(b, at) | uint32_t(le16(b, at + 2)) << 16; }
// Most significant byte first. A number recorded in both orders has its big-endian copy four bytes
// behind the little-endian one, as at descriptor offsets 80 and 84.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// Takes exactly n bytes, so padding blanks and zero bytes stay in the result and a comparison
// covers them too. The range must lie within the vector.
std::string str(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// The stream buffer iterators skip no white space and binary mode changes no line ends, so the
// bytes arrive as stored. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---------------------------------------------------------------- discs

TEST(ImagesDisc, PlainImageIsOneDataTrackFromSectorZero) {
  // Three full sectors and 100 bytes more, so the track length must round up from 3.05 to 4.
  std::vector<uint8_t> img(3 * 2048 + 100);
  for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7);
  temp_dir tmp;
  // The same image by three routes: from memory, as an ISO file, and through the general opener. A
  // braced list is evaluated from left to right, so x.iso has been written by the time open_disc
  // looks for it.
  for (const auto& d : {make_iso_disc(img), open_iso(tmp.write("x.iso", img)), open_disc(tmp / "x.iso")}) {
    ASSERT_EQ(d->tracks().size(), 1u);
    EXPECT_EQ(d->tracks()[0].number, 1);
    EXPECT_TRUE(d->tracks()[0].data);
    EXPECT_EQ(d->tracks()[0].start, 0u);
    EXPECT_EQ(d->tracks()[0].length, 4u) << "a short last sector still counts";
    EXPECT_EQ(d->lead_out(), 4u);
    uint8_t s[2048];
    ASSERT_TRUE(d->read(1, s));
    EXPECT_EQ(std::memcmp(s, img.data() + 2048, 2048), 0);
    ASSERT_TRUE(d->read(3, s));
    EXPECT_EQ(std::memcmp(s, img.data() + 3 * 2048, 100), 0);
    EXPECT_EQ(s[100], 0) << "padded with zero bytes";
    EXPECT_FALSE(d->read(4, s));
    // This is 2^32 - 150, the unsigned form of -150. An address before the disc's start must fail
    // and not wrap round to a real sector.
    EXPECT_FALSE(d->read(0xFFFFFF6Au, s));
  }
}

TEST(ImagesDisc, MissingFilesAreReportedByName) {
  EXPECT_THROW(open_iso("/nonexistent/x.iso"), std::runtime_error);
  try {
    open_disc("/nonexistent/disc.cue");
    // Reached only if open_disc did not throw.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/disc.cue"), std::string::npos) << e.what();
  }
  temp_dir tmp;
  EXPECT_THROW(open_iso(tmp.path()), std::runtime_error) << "a directory is no image";
}

// Covers both ways to place a track: without "at" it starts where the last one ended, with "at" it
// starts at the given absolute address less 150 sectors. The lines also mix lengths in sectors,
// mm:ss and mm:ss:ff, and one ends in CR LF.
TEST(ImagesTrackFile, TracksBackToBackOrAtTheirAddress) {
  temp_dir tmp;
  tmp.write("sub dir/a.iso", std::vector<uint8_t>(10 * 2048, 0xA1));
  tmp.write("b.iso", std::vector<uint8_t>(5 * 2048, 0xB2));
  std::string trk = tmp.write("d.trk",
                              "# a comment line\n"
                              "\n"
                              "data \"sub dir/a.iso\"   # quoted path with a blank\n"
                              "audio 75\n"
                              "audio 00:02\n"
                              "audio 00:01:05 at 00:10:00\r\n"
                              "data b.iso at 01:00:00\n");
  auto d = open_disc(trk);
  // Track 3 is 2 seconds, 150 sectors, from 10 + 75 = 85. Track 4 is 75 + 5 = 80 sectors at
  // 00:10:00, which is 750 - 150 = 600. Track 5 is at 01:00:00, which is 4500 - 150 = 4350.
  struct row {
    uint8_t number;
    bool data;
    uint32_t start, length;
  } want[] = {
      {1, true, 0, 10}, {2, false, 10, 75}, {3, false, 85, 150}, {4, false, 600, 80}, {5, true, 4350, 5},
  };
  ASSERT_EQ(d->tracks().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const track& t = d->tracks()[i];
    EXPECT_EQ(t.number, want[i].number);
    EXPECT_EQ(t.data, want[i].data);
    EXPECT_EQ(t.start, want[i].start);
    EXPECT_EQ(t.length, want[i].length);
  }
  // The last track's start plus its length, 4350 + 5; the gaps between tracks count towards the
  // lead-out.
  EXPECT_EQ(d->lead_out(), 4355u);
  uint8_t s[2048];
  ASSERT_TRUE(d->read(9, s));
  EXPECT_EQ(s[0], 0xA1);
  ASSERT_TRUE(d->read(4350, s));
  EXPECT_EQ(s[2047], 0xB2);
  EXPECT_FALSE(d->read(10, s)) << "audio";
  // Track 4 ends at 680 and track 5 starts at 4350, so sector 1000 belongs to no track.
  EXPECT_FALSE(d->read(1000, s)) << "gap";
}

TEST(ImagesTrackFile, BadLinesNameTheFileAndLine) {
  temp_dir tmp;
  // 200 sectors, so this file as a first track covers logical 0 to 199. The address 00:02:50 is
  // logical 50 and falls inside it.
  tmp.write("a.iso", std::vector<uint8_t>(2048 * 200));
  // Each text is a whole track file, and says is a part its error message must contain, mostly
  // with the line number in front. The address 00:01:00 is refused because 75 - 150 is below zero.
  // The last row starts its second track at 99:57:00, logical 449775; 200 sectors more pass
  // 99:59:74, the highest address a disc can express.
  struct row {
    const char* text;
    const char* says;
  } rows[] = {
      {"video 10\n", ":1: unknown track kind"},
      {"data a.iso\naudio 10 at 00:02:50\n", ":2: track at 00:02:50 overlaps"},
      {"data a.iso at 00:01:00\n", ":1: bad address"},
      {"audio 10 at 00:61:00\n", ":1: bad address"},
      {"audio 1O\n", ":1: bad audio length"},
      {"audio 0\n", ":1: an audio track needs a length"},
      {"data\n", ":1: expected"},
      {"data a.iso on 00:02:00\n", ":1: expected"},
      {"# nothing\n", "no tracks"},
      {"data missing.iso\n", "missing.iso"},
      {"audio 99:57:00\naudio 200\n", ":2: track runs past"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::string p = tmp.write("bad.trk", r.text);
    try {
      open_track_file(p);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
    }
  }
}

// The two kinds of pregap behave differently. INDEX 00 marks sectors that are present in the file,
// while PREGAP adds disc sectors the file does not hold, so from track 3 on disc addresses run
// ahead of file positions.
TEST(ImagesCue, TracksOfOneFileWithIndexZeroAndPregap) {
  temp_dir tmp;
  // 20 cooked data sectors, then audio in the same raw file: 2 seconds of
  // INDEX 00 pregap and 100 sectors of track 3.
  std::vector<uint8_t> cooked(20 * 2048);
  // Fills a sector with its own number plus one, so a read shows which sector it came from.
  for (size_t i = 0; i < cooked.size(); ++i) cooked[i] = uint8_t(i / 2048 + 1);
  auto raw = to_raw_mode1(cooked);
  // Brings the file to 20 + 250 = 270 raw sectors, which is what track 3's length is measured
  // against.
  raw.resize(raw.size() + 2352 * (150 + 100), 0x33);
  tmp.write("all.bin", raw);
  std::string cue = tmp.write("x.cue",
                              "REM made for a test\n"
                              "FILE all.bin BINARY\n"
                              "  TRACK 01 MODE1/2352\n"
                              "    INDEX 01 00:00:00\n"
                              "  TRACK 02 AUDIO\n"
                              "    FLAGS DCP\n"
                              "    INDEX 00 00:00:20\n"
                              "    INDEX 01 00:02:20\n"
                              "  TRACK 03 AUDIO\n"
                              "    PREGAP 00:01:00\n"
                              "    INDEX 01 00:03:20\n");
  auto d = open_cue(cue);
  ASSERT_EQ(d->tracks().size(), 3u);
  EXPECT_EQ(d->tracks()[0].start, 0u);
  EXPECT_EQ(d->tracks()[0].length, 170u) << "up to track 2's start, its INDEX 00 pregap included";
  EXPECT_EQ(d->tracks()[1].start, 170u);
  // INDEX 01 of track 2 is at file sector 170 and that of track 3 at 245, which gives the first
  // 75.
  EXPECT_EQ(d->tracks()[1].length, 75u + 75u) << "its own 75 sectors and the 75 of track 3's PREGAP";
  // 00:03:20 is file sector 3 * 75 + 20 = 245; the PREGAP moves the track to 320 on the disc.
  EXPECT_EQ(d->tracks()[2].start, 245u + 75u);
  EXPECT_EQ(d->tracks()[2].length, 270u - 245u) << "to the end of the file";
  EXPECT_FALSE(d->tracks()[1].data);
  uint8_t s[2048];
  ASSERT_TRUE(d->read(19, s));
  // The value 20 also shows that a read gives the user data: the raw sector itself begins with a
  // sync pattern whose first byte is 0.
  EXPECT_EQ(s[0], 20);
  EXPECT_FALSE(d->read(20, s)) << "track 2's INDEX 00 pregap holds no data";
  EXPECT_FALSE(d->read(200, s));
}

TEST(ImagesCue, BadSheetsAreRefused) {
  temp_dir tmp;
  // Ten raw sectors, so an INDEX 01 at 00:01:00, sector 75, lies past the end.
  tmp.write("a.bin", std::vector<uint8_t>(2352 * 10));
  struct row {
    const char* text;
    const char* says;
  } rows[] = {
      {"FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", ":2: track mode MODE2/2352"},
      {"FILE a.bin WAVE\n", ":1: file type WAVE"},
      {"TRACK 01 AUDIO\n", ":1: TRACK before any FILE"},
      {"FILE a.bin BINARY\nTRACK 01 AUDIO\n", ":2: track has no INDEX 01"},
      {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:01:00\n", ":2: INDEX 01 lies past the end"},
      {"FILE a.bin BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\nTRACK 01 AUDIO\n", ":4: track numbers must go up"},
      {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 0:0\n", ":3: INDEX needs"},
      {"FILE b.bin BINARY\n", "b.bin"},
      {"BOGUS\n", ":1: unknown command BOGUS"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::string p = tmp.write("bad.cue", r.text);
    try {
      open_cue(p);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------- builder

iso_node sample_tree() {
  // Names like FILE0000.TXT;1 have 14 characters, so a directory record takes 33 + 14 + 1 pad = 48
  // bytes. Seventy of them make 3360 bytes and force MANY into a second sector.
  std::vector<iso_node> many;
  for (int i = 0; i < 70; ++i) {
    char n[24];
    std::snprintf(n, sizeof n, "FILE%04d.TXT", i);
    many.push_back(iso_node::file(n, "file " + std::to_string(i) + "\r\n"));
  }
  // Three full sectors and 17 bytes, so the file's size is not a multiple of the sector size.
  std::string big(3 * 2048 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + 7);
  // The entries are deliberately not in name order: A stands last here, yet the High Sierra test
  // expects it right behind the root in the path table. EMPTY.TXT covers a file without data, and
  // A/B a directory below the first level.
  return iso_node::directory(
      "", {iso_node::file("README.TXT", "hello\r\n"), iso_node::file("BIG.BIN", big), iso_node::file("EMPTY.TXT", ""),
           iso_node::directory("MANY", many),
           iso_node::directory("A", {iso_node::directory("B", {iso_node::file("DEEP.TXT", "deep")})})});
}

// A path as libcdio lists the files of a disc without Rock Ridge names:
// lower case, no version number.
std::string listed_name(std::string p) {
  if (auto semi = p.find(';'); semi != std::string::npos) p.resize(semi);
  // The cast matters because tolower is undefined for a negative char.
  for (char& c : p) c = char(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

// Files and directories listed by iso-info -f: listed_name(path) -> size.
std::map<std::string, uint32_t> iso_info_files(const std::string& image) {
  // A tool that fails makes run_tool throw, so an error does not pass for an empty listing.
  std::string out = run_tool({"iso-info", "--no-header", "-f", "-i", image});
  std::map<std::string, uint32_t> files;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long size = 0;
    char path[512];
    // Keeps only lines that hold a number followed by a path from the root, which drops headings.
    // The width 511 leaves room for the terminator in path; %s stops at a blank, so names with
    // blanks would be cut.
    if (std::sscanf(line.c_str(), " %lu %511s", &size, path) == 2 && path[0] == '/')
      files[listed_name(path)] = uint32_t(size);
  }
  return files;
}

TEST(ImagesBuilder, LibcdioReadsBackEveryFile) {
  iso_node root = sample_tree();
  iso_options o;
  o.volume_id = "CROSS_CHECK";
  auto img = build_iso(root, o);
  // Makes sure the tree really exercises a directory that continues in another sector.
  EXPECT_GT(img.where.at("/MANY").size, 2048u) << "a directory of more than one sector";
  temp_dir tmp;
  std::string path = tmp.write("b.iso", img.bytes);
  auto listed = iso_info_files(path);
  std::map<std::string, std::vector<uint8_t>> want;
  // Gathers the files by the identifiers written on the disc, hence the ";1". A std::function is
  // used because the lambda calls itself. Directories are not collected and are checked separately
  // below.
  std::function<void(const iso_node&, const std::string&)> walk = [&](const iso_node& n, const std::string& at) {
    for (const auto& c : n.children) {
      std::string p = at + "/" + c.name;
      if (c.dir)
        walk(c, p);
      else
        want[p + ";1"] = c.data;
    }
  };
  walk(root, "");
  for (const auto& [p, data] : want) {
    SCOPED_TRACE(p);
    // This must stop the test: the lookup by [] on the next line would insert a missing name with
    // size 0, which an empty file would match.
    ASSERT_TRUE(listed.count(listed_name(p))) << "iso-info does not list it";
    EXPECT_EQ(listed[listed_name(p)], data.size());
    std::string out = tmp / "out.bin";
    run_tool({"iso-read", "-i", path, "-e", p, "-o", out});  // by its exact identifier
    EXPECT_EQ(slurp(out), data);
  }
  EXPECT_TRUE(listed.count("/many") && listed.count("/a/b")) << "directories are listed too";
  std::string info = run_tool({"iso-info", "-i", path});
  EXPECT_NE(info.find("CROSS_CHECK"), std::string::npos) << info;
}

TEST(ImagesBuilder, Iso9660DescriptorFields) {
  iso_options o;
  o.volume_id = "MY VOLUME LABEL!";
  o.copyright_file = "COPYRIGH.TXT";
  o.abstract_file = "ABSTRACT.TXT";
  o.bibliographic_file = "BIBLIO.TXT";
  // Puts two descriptors between the primary one in sector 16 and the terminator, which moves the
  // terminator to 19 and the first path table to 20.
  o.extra_descriptors = {2, 0};
  auto img = build_iso(sample_tree(), o);
  const auto& b = img.bytes;
  const size_t pvd = 16 * 2048;
  EXPECT_EQ(b[pvd], 1);
  EXPECT_EQ(str(b, pvd + 1, 5), "CD001");
  // The label fills 16 of the field's 32 bytes; the rest must be blanks, not zero bytes.
  EXPECT_EQ(str(b, pvd + 40, 32), "MY VOLUME LABEL!" + std::string(16, ' '));
  EXPECT_EQ(le32(b, pvd + 80), img.sectors());
  EXPECT_EQ(be32(b, pvd + 84), img.sectors());
  EXPECT_EQ(le16(b, pvd + 128), 2048);
  EXPECT_EQ(le32(b, pvd + 132), img.path_table_size);
  EXPECT_EQ(le32(b, pvd + 140), img.path_table_l);
  EXPECT_EQ(be32(b, pvd + 148), img.path_table_m);
  EXPECT_EQ(str(b, pvd + 702, 12), "COPYRIGH.TXT");
  EXPECT_EQ(str(b, pvd + 739, 12), "ABSTRACT.TXT");
  EXPECT_EQ(str(b, pvd + 776, 10), "BIBLIO.TXT");
  // Root record at 156: 34 bytes, directory flag at 25.
  EXPECT_EQ(b[pvd + 156], 34);
  // The extent is at offset 2 of a directory record, behind the record length and the extended
  // attribute length.
  EXPECT_EQ(le32(b, pvd + 156 + 2), img.where.at("/").lba);
  EXPECT_EQ(b[pvd + 156 + 25], 0x02);
  // Supplementary, boot record, then the terminator.
  EXPECT_EQ(b[17 * 2048], 2);
  EXPECT_EQ(b[18 * 2048], 0);
  EXPECT_EQ(b[19 * 2048], 255);
  EXPECT_EQ(str(b, 19 * 2048 + 1, 5), "CD001");
  EXPECT_EQ(img.path_table_l, 20u);
  // A sub-directory's record has the flag at 25, a file's not.
  EXPECT_EQ(b[img.where.at("/MANY").record + 25], 0x02);
  EXPECT_EQ(b[img.where.at("/README.TXT;1").record + 25], 0x00);
  EXPECT_EQ(str(b, img.where.at("/README.TXT;1").record + 33, 12), "README.TXT;1");
  // Every directory record lies within one sector.
  for (const auto& [p, e] : img.where) {
    // The root is described by the record inside the volume descriptor, not by an entry in a
    // parent directory.
    if (p == "/") continue;
    // Byte 0 of a record is its length. A record that would cross a sector boundary has to start
    // in the next sector, because readers walk a directory sector by sector.
    EXPECT_LE(e.record % 2048 + b[e.record], 2048u) << p;
  }
}

// A High Sierra descriptor begins with its own block number in both byte orders. These 8 bytes
// push the early fields back: the type from 0 to 8, the label from 40 to 48, the block size from
// 128 to 136.
TEST(ImagesBuilder, HighSierraDescriptorAndRecords) {
  iso_options o;
  o.format = iso_format::high_sierra;
  o.volume_id = "HSG_DISC";
  o.copyright_file = "COPY.TXT";
  auto img = build_iso(sample_tree(), o);
  const auto& b = img.bytes;
  const size_t pvd = 16 * 2048;
  EXPECT_EQ(le32(b, pvd), 16u) << "the descriptor's own block number";
  EXPECT_EQ(b[pvd + 8], 1);
  EXPECT_EQ(str(b, pvd + 9, 5), "CDROM");
  // The ISO 9660 signature must not appear at its usual place, or a reader would take the disc for
  // the other format.
  EXPECT_NE(str(b, pvd + 1, 5), "CD001");
  EXPECT_EQ(str(b, pvd + 48, 8), "HSG_DISC");
  EXPECT_EQ(le16(b, pvd + 136), 2048);
  EXPECT_EQ(le32(b, pvd + 140), img.path_table_size);
  EXPECT_EQ(le32(b, pvd + 148), img.path_table_l);
  // The shift is 16 here, from 148 to 164, because High Sierra has room for four L table addresses
  // ahead of the M table's, where ISO 9660 has two.
  EXPECT_EQ(be32(b, pvd + 164), img.path_table_m);
  EXPECT_EQ(str(b, pvd + 726, 8), "COPY.TXT");
  EXPECT_EQ(b[pvd + 180], 34);
  EXPECT_EQ(le32(b, pvd + 180 + 2), img.where.at("/").lba);
  EXPECT_EQ(b[pvd + 180 + 24], 0x02) << "flags at 24";
  EXPECT_EQ(b[img.where.at("/MANY").record + 24], 0x02);
  // Offset 25 holds the flags in ISO 9660, so a reader using that offset would miss that this is a
  // directory.
  EXPECT_EQ(b[img.where.at("/MANY").record + 25], 0x00);
  EXPECT_EQ(b[img.where.at("/README.TXT;1").record + 24], 0x00);
  EXPECT_EQ(b[17 * 2048 + 8], 255) << "terminator";
  EXPECT_EQ(str(b, 17 * 2048 + 9, 5), "CDROM");
  // Path table records: extent, extended-attribute length, name length, parent.
  size_t pt = size_t(img.path_table_l) * 2048;
  // The extent comes first in a High Sierra path table record; ISO 9660 puts the two length bytes
  // first and the extent at offset 2.
  EXPECT_EQ(le32(b, pt), img.where.at("/").lba);
  EXPECT_EQ(b[pt + 5], 1);
  EXPECT_EQ(le16(b, pt + 6), 1);
  // The entries of path_records are byte offsets from the start of the table. Index 0 is the root
  // and index 1 is A, the first name in sorted order.
  size_t second = pt + img.path_records[1];
  EXPECT_EQ(le32(b, second), img.where.at("/A").lba);
  EXPECT_EQ(b[second + 5], 1);
  EXPECT_EQ(str(b, second + 8, 1), "A");
}

// The knobs change only what the descriptor claims. The tables are still laid out in full and
// img.path_table_size keeps the true size, so a test can compare a reader's behaviour with the
// real layout.
TEST(ImagesBuilder, DescriptorKnobsForDamagedDiscs) {
  struct row {
    iso_format fmt;
    uint16_t block_size;
    size_t field;
  } rows[] = {{iso_format::iso9660, 0, 128}, {iso_format::iso9660, 512, 128}, {iso_format::high_sierra, 0, 136}};
  for (const auto& r : rows) {
    iso_options o;
    o.format = r.fmt;
    o.block_size_field = r.block_size;
    o.path_table_size_field = 99999;
    o.terminator = false;
    auto img = build_iso(sample_tree(), o);
    EXPECT_EQ(le16(img.bytes, 16 * 2048 + r.field), r.block_size);
    // The same 8 byte shift between the formats: 132 for ISO 9660, 140 for High Sierra.
    size_t pt_size_at = 16 * 2048 + (r.fmt == iso_format::iso9660 ? 132 : 140);
    EXPECT_EQ(le32(img.bytes, pt_size_at), 99999u) << "the size lies";
    EXPECT_NE(img.path_table_size, 99999u);
    // With the terminator left out, the path table moves up into sector 17, right behind the
    // primary descriptor.
    EXPECT_EQ(img.path_table_l, 17u) << "no terminator";
  }
}

TEST(ImagesBuilder, PathTableRecordsAcrossSectorsAndPadding) {
  // 60 directories with 31-character names: 40-byte records, so some record
  // straddles the end of the table's first sector.
  std::vector<iso_node> dirs;
  for (int i = 0; i < 60; ++i) {
    char n[40];
    std::snprintf(n, sizeof n, "DIRECTORY_WITH_A_LONG_NAME_%04d", i);
    dirs.push_back(iso_node::directory(n, {iso_node::file("F.TXT", n)}));
  }
  dirs.push_back(iso_node::directory("ODD", {}));
  iso_node root = iso_node::directory("", dirs);
  auto img = build_iso(root);
  const auto& b = img.bytes;
  size_t pt = size_t(img.path_table_l) * 2048;
  // The root, the 60 long names and ODD.
  ASSERT_EQ(img.path_records.size(), 62u);
  bool crosses = false;
  for (size_t i = 1; i < img.path_records.size(); ++i) {
    uint32_t at = img.path_records[i];
    uint32_t len = b[pt + at];
    // The root's record takes 8 + 1 + 1 pad = 10 bytes, so the long records start at 10, 50, 90
    // and so on. The 51st starts at 2010 and the last byte of its name is at 2010 + 8 + 31 - 1 =
    // 2048, the first byte of the second sector.
    if (at / 2048 != (at + 8 + len - 1) / 2048) crosses = true;
    if (len == 31) {
      // A record's size is measured as the distance to the next one. ODD sorts last, so a long
      // name has a successor; the fallback keeps the index within range.
      EXPECT_EQ(img.path_records.size() > i + 1 ? img.path_records[i + 1] - at : 40u, 40u) << "31 + pad byte";
      EXPECT_EQ(b[pt + at + 8 + 31], 0);
    }
  }
  EXPECT_TRUE(crosses);
  EXPECT_GT(img.path_table_size, 2048u);
  // The table has 10 + 60 * 40 + 12 = 2422 bytes, which needs two sectors, and the M table follows
  // directly.
  EXPECT_EQ(img.path_table_m - img.path_table_l, 2u) << "two sectors per table";
  // The type M table mirrors the L table with big-endian numbers.
  size_t mt = size_t(img.path_table_m) * 2048;
  // The parts of a record have the same sizes in both tables, so one offset serves for both.
  EXPECT_EQ(be32(b, mt + img.path_records[5] + 2), le32(b, pt + img.path_records[5] + 2));
  // libcdio agrees with the layout, crossing record and all.
  temp_dir tmp;
  auto listed = iso_info_files(tmp.write("p.iso", b));
  // This directory's record lies behind the one that crosses the sector boundary, so finding its
  // file shows that the reader kept its place.
  EXPECT_EQ(listed.count("/directory_with_a_long_name_0059/f.txt"), 1u);

  // Without the pad byte the records are packed.
  iso_options o;
  o.pad_odd_identifiers = false;
  // Moves the first record to offset 10 of the table. The gap is not part of path_table_size, as
  // the last check of this test shows.
  o.path_table_gap = 10;
  auto packed = build_iso(root, o);
  EXPECT_EQ(packed.path_records[0], 10u);
  // 8 bytes and a 31-character name, with no pad byte.
  EXPECT_EQ(packed.path_records[2] - packed.path_records[1], 39u);
  EXPECT_EQ(packed.path_table_size, img.path_table_size - 62) << "root, 60 names of 31 and ODD lose a byte each";
}

TEST(ImagesBuilder, ExtendedAttributesAndUnsortedDirectories) {
  iso_node f = iso_node::file("WITH_EAR.TXT", "after the record");
  // The extended attribute record takes two blocks at the start of the file's extent. The recorded
  // address still points to that start, so a reader must add 2 to reach the data.
  f.ext_attr = 2;
  iso_node hidden = iso_node::file("HIDDEN.TXT", "h");
  hidden.flags = 0x01;
  iso_options o;
  // With sorting on, ZZZ.TXT would come behind WITH_EAR.TXT and the last check would fail.
  o.sort_entries = false;
  auto img = build_iso(iso_node::directory("", {iso_node::file("ZZZ.TXT", "z"), f, hidden}), o);
  const auto& b = img.bytes;
  const auto& e = img.where.at("/WITH_EAR.TXT;1");
  EXPECT_EQ(b[e.record + 1], 2);
  EXPECT_EQ(str(b, (e.lba + 2) * 2048, 16), "after the record");
  EXPECT_EQ(b[img.where.at("/HIDDEN.TXT;1").record + 25], 0x01);
  EXPECT_LT(img.where.at("/ZZZ.TXT;1").record, e.record) << "kept in the given order";
}

TEST(ImagesBuilder, RefusesTreesItCannotWrite) {
  // The root has to be a directory.
  EXPECT_THROW(build_iso(iso_node::file("NOT_A_DIR", "x")), std::invalid_argument);
  EXPECT_THROW(build_iso(iso_node::directory("", {iso_node::file("", "x")})), std::invalid_argument);
  // 221 characters and ";1" make a record of 33 + 223 bytes: too long.
  EXPECT_THROW(build_iso(iso_node::directory("", {iso_node::file(std::string(221, 'N'), "x")})), std::invalid_argument);
  // A directory gets no ";1", so the same 221 characters fit: 33 + 221 = 254, within the 255 that
  // the one-byte record length can hold.
  auto img = build_iso(iso_node::directory("", {iso_node::directory(std::string(221, 'D'))}));
  EXPECT_EQ(img.bytes[img.where.at("/" + std::string(221, 'D')).record], 254);
}

TEST(ImagesBuilder, SampleDiscForTheDemo) {
  auto bytes = build_sample_disc();
  EXPECT_EQ(str(bytes, 16 * 2048 + 40, 15), "VANTORIX_SAMPLE");
  temp_dir tmp;
  std::string path = tmp.write("sample.iso", bytes);
  auto listed = iso_info_files(path);
  EXPECT_TRUE(listed.count("/readme.txt"));
  EXPECT_TRUE(listed.count("/deep/level2/level3/bottom.txt"));
  // Reading this file takes more than one sector, and a missing name would give 0 and fail as
  // well.
  EXPECT_GT(listed["/data/numbers.txt"], 2u * 2048) << "a file of several sectors";
  run_tool({"iso-read", "-i", path, "-e", "/README.TXT;1", "-o", tmp / "r"});
  auto readme = slurp(tmp / "r");
  EXPECT_EQ(str(readme, 0, 20), "VANTORIX SAMPLE DISC");
}

TEST(ImagesBuilder, RawModeOneSectors) {
  std::vector<uint8_t> cooked(2 * 2048);
  // Marks the first user byte of the second sector.
  cooked[2048] = 0x77;
  auto raw = to_raw_mode1(cooked, 4350);  // logical 4350 is 01:00:00, the second sector 01:00:01
  ASSERT_EQ(raw.size(), 2u * 2352);
  // A raw sector starts with 12 sync bytes: 00h, ten times FFh, then 00h. The address follows at
  // 12 to 14 as minute, second and frame, the mode at 15 and the user data at 16.
  EXPECT_EQ(raw[0], 0x00);
  EXPECT_EQ(raw[1], 0xFF);
  EXPECT_EQ(raw[11], 0x00);
  EXPECT_EQ(raw[2352 + 12], 0x01);
  EXPECT_EQ(raw[2352 + 13], 0x00);
  EXPECT_EQ(raw[2352 + 14], 0x01);
  EXPECT_EQ(raw[2352 + 15], 1) << "mode 1";
  EXPECT_EQ(raw[2352 + 16], 0x77);
}

// ---------------------------------------------------------------- fixtures

TEST(ImagesFixtures, ToolImagesHoldTheTree) {
  temp_dir tmp;
  // A trailing slash asks for an empty directory, which no file path would bring into being.
  std::vector<tree_entry> tree = {{"ONE.TXT", "one"}, {"EMPTYDIR/", ""}, {"SUB/TWO.TXT", "two two"}};
  // Both makers have the same signature, so one loop puts the two tools through the same checks.
  for (auto make : {make_xorriso_iso, make_genisoimage_iso}) {
    std::string path = make(tmp, "t.iso", tree, "FIXTURE", {});
    auto listed = iso_info_files(path);
    EXPECT_EQ(listed["/one.txt"], 3u);
    EXPECT_EQ(listed["/sub/two.txt"], 7u);
    EXPECT_TRUE(listed.count("/emptydir"));
    auto b = slurp(path);
    EXPECT_EQ(str(b, 16 * 2048 + 40, 7), "FIXTURE");
  }
}

TEST(ImagesFixtures, ToolFailuresSayWhatFailed) {
  temp_dir tmp;
  try {
    // An option the tool does not know makes it start and then fail. The message must name both
    // the tool and the exit code.
    make_xorriso_iso(tmp, "x.iso", {{"A.TXT", "a"}}, "X", {"-no-such-option-at-all"});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    std::string w = e.what();
    EXPECT_NE(w.find("xorriso"), std::string::npos) << w;
    EXPECT_NE(w.find("failed with exit code"), std::string::npos) << w;
  }
  try {
    // A program that cannot be found needs its own message, so that a missing package is not
    // mistaken for a tool that ran and failed.
    run_tool({"vtx-no-such-program"});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not installed"), std::string::npos) << e.what();
  }
  // A path that climbs out of the tree's directory is refused, which keeps the files written by a
  // test within its temporary directory.
  EXPECT_THROW(write_tree(tmp, "t", {{"../escape.txt", "x"}}), std::invalid_argument);
}

}  // namespace
}  // namespace rig
