// The disc fuzzer's seeds and every input it found a fault with
// (fuzz/regressions/), replayed through the same DOS application on both
// backends: on the emulated CPU the real VANTORIX.COM runs with the write
// guard, the driver's transfer guard and the step budget, so a stray write
// or a runaway loop fails the test by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/disc_ops.h"
#include "fuzz/seeds.h"
#include "scenario.h"

namespace {

using namespace vtx_test;

class FuzzReplay : public on_both {};
VTX_ON_BOTH(FuzzReplay);

std::vector<uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST_P(FuzzReplay, SeedDiscsAreListedAndRead) {
  for (const vtx_fuzz::seed& s : vtx_fuzz::seed_images()) {
    SCOPED_TRACE(s.name);
    ASSERT_LE(vtx_fuzz::input_of(s.image).size(), vtx_fuzz::max_input);
    vtx_fuzz::pass_stats st;
    ASSERT_NO_THROW(st = vtx_fuzz::run_disc(GetParam(), vtx_fuzz::image_of(vtx_fuzz::input_of(s.image))));
    ASSERT_TRUE(st.installed);
    if (s.name == "iso_blocksize" || s.name == "iso_ptsize") continue;  // damaged: no files need be found
    // The walk got into the tree: every seed has files to open and read.
    EXPECT_GT(st.files, 0u);
    EXPECT_GT(st.opened, 0u);
    EXPECT_GT(st.bytes, 0u);
  }
}

TEST_P(FuzzReplay, TreeSeedIsWalkedToTheBottom) {
  auto seeds = vtx_fuzz::seed_images();
  auto it = std::find_if(seeds.begin(), seeds.end(), [](const vtx_fuzz::seed& s) { return s.name == "iso_tree"; });
  ASSERT_NE(it, seeds.end());
  vtx_fuzz::pass_stats st = vtx_fuzz::run_disc(GetParam(), it->image);
  // DOCS, DEEP, L2, L3, lower; the associated README.TXT is not listed.
  EXPECT_EQ(st.dirs, 5u);
  // README, HIDDEN, EXTATTR, EMPTY, NOEXT, TWOSECT, A, B, BOTTOM, MIXED.
  EXPECT_EQ(st.files, 10u);
}

TEST_P(FuzzReplay, RegressionInputs) {
  std::filesystem::path dir = std::filesystem::path(VTX_SOURCE_DIR) / "fuzz" / "regressions";
  std::vector<std::filesystem::path> inputs;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "README") inputs.push_back(e.path());
  std::sort(inputs.begin(), inputs.end());
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.filename().string());
    std::vector<uint8_t> bytes = slurp(in);
    EXPECT_NO_THROW(vtx_fuzz::run_disc(GetParam(), vtx_fuzz::image_of(bytes.data(), bytes.size())));
  }
}

// The fuzzer reads an input as a disc without building its image: every
// sector, and every sector past the end, reads as in the image image_of
// builds, whatever the input's length.
TEST(FuzzInput, ReadsAsTheImageItStandsFor) {
  const size_t sizes[] = {0, 1, 2047, 2048, 2049, 5000, vtx_fuzz::max_input, vtx_fuzz::max_input + 5000};
  vtx_fuzz::input_disc in;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 13 + (i >> 11) + 1);
    in.set(bytes.data(), bytes.size());
    auto img = rig::make_iso_disc(vtx_fuzz::image_of(bytes.data(), bytes.size()));
    ASSERT_EQ(in.tracks().size(), 1u);
    EXPECT_EQ(in.tracks()[0].length, img->tracks()[0].length);
    EXPECT_EQ(in.tracks()[0].start, 0u);
    EXPECT_TRUE(in.tracks()[0].data);
    for (uint32_t n = 0; n < img->tracks()[0].length + 2; ++n) {
      std::vector<uint8_t> a(2048, 0xAA), b(2048, 0x55);
      bool ra = in.read(n, a.data()), rb = img->read(n, b.data());
      ASSERT_EQ(ra, rb) << "sector " << n;
      if (ra) {
        ASSERT_EQ(a, b) << "sector " << n;
      }
    }
  }
}

// The fuzzer's own way: one PC, installed once, every seed and regression
// input swapped in after the other, each followed by the known disc read back.
TEST_P(FuzzReplay, DiscsSwappedIntoOneInstalledCopy) {
  vtx_fuzz::disc_rig rig(GetParam());
  for (const vtx_fuzz::seed& s : vtx_fuzz::seed_images()) {
    SCOPED_TRACE(s.name);
    vtx_fuzz::pass_stats st;
    std::vector<uint8_t> in = vtx_fuzz::input_of(s.image);
    ASSERT_NO_THROW(st = rig.run_input(in.data(), in.size()));
    if (s.name == "iso_blocksize" || s.name == "iso_ptsize") continue;
    EXPECT_GT(st.files, 0u);
    EXPECT_GT(st.bytes, 0u);
  }
  std::filesystem::path dir = std::filesystem::path(VTX_SOURCE_DIR) / "fuzz" / "regressions";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == "README") continue;
    SCOPED_TRACE(e.path().filename().string());
    std::vector<uint8_t> bytes = slurp(e.path());
    EXPECT_NO_THROW(rig.run_input(bytes.data(), bytes.size()));
  }
}

// A corpus of a long fuzz run, replayed on demand:
//   VTX_FUZZ_CORPUS=build-fuzz/corpus ctest -R FuzzReplay.CorpusDirectory
// On the CPU backend every disc the native run kept goes through the real
// VANTORIX.COM with the guards on.
TEST_P(FuzzReplay, CorpusDirectory) {
  const char* where = std::getenv("VTX_FUZZ_CORPUS");
  if (!where || !*where) GTEST_SKIP() << "VTX_FUZZ_CORPUS names no corpus directory";
  std::vector<std::filesystem::path> inputs;
  for (const auto& e : std::filesystem::directory_iterator(where))
    if (e.is_regular_file()) inputs.push_back(e.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << where << " holds no inputs";
  vtx_fuzz::disc_rig rig(GetParam());
  size_t installed = 0, files = 0;
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.filename().string());
    std::vector<uint8_t> bytes = slurp(in);
    vtx_fuzz::pass_stats st;
    ASSERT_NO_THROW(st = rig.run_input(bytes.data(), bytes.size()));
    installed += st.installed;
    files += st.files;
  }
  std::printf("replayed %zu discs from %s: %zu files found\n", inputs.size(), where, files);
  EXPECT_EQ(installed, inputs.size());
}

}  // namespace
