// The file services of the claimed drives as a DOS application meets them:
// open, extended open, close, close all, read, seek from end and disk space,
// made through the rig's INT 21h file API (and, where DOS itself cannot make
// the request, as the multiplex call DOS would make). Every test runs on both
// backends, under the DOS 3 and DOS 4 record layouts and both kernel
// flavours, with the carry flag set and clear on entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_date;
using rig::iso_node;

struct kernel_case {
  const char* name;
  uint8_t major, minor;
  rig::kernel_flavour flavour;
  uint16_t umb_kib = 0;  // DOS=UMB: the program moves its resident part into an upper block
};
constexpr kernel_case msdos330{"MSDOS330", 3, 30, rig::kernel_flavour::msdos};
constexpr kernel_case msdos400{"MSDOS400", 4, 0, rig::kernel_flavour::msdos};
constexpr kernel_case msdos622{"MSDOS622", 6, 22, rig::kernel_flavour::msdos};
// FreeDOS set to report 6.22 (VERSION= in CONFIG.SYS); it keeps the DOS 4
// records whatever it reports.
constexpr kernel_case freedos{"FreeDOS", 6, 22, rig::kernel_flavour::freedos};
// MS-DOS 6.22 with upper memory: every file service served from an upper
// block, nothing of the program below A000h.
constexpr kernel_case msdos622_high{"MSDOS622High", 6, 22, rig::kernel_flavour::msdos, 64};
void PrintTo(const kernel_case& k, std::ostream* os) { *os << k.name; }

using files_param = std::tuple<backend, kernel_case, bool>;

std::string files_label(const ::testing::TestParamInfo<files_param>& i) {
  return std::string(rig::backend_name(std::get<0>(i.param))) + "_" + std::get<1>(i.param).name +
         (std::get<2>(i.param) ? "_CarrySet" : "_CarryClear");
}

// SFT entry fields (the same offsets in both layouts up to 33h).
constexpr uint32_t sft_ref = 0x00, sft_mode = 0x02, sft_attr = 0x04, sft_dev_info = 0x05, sft_start = 0x07,
                   sft_time = 0x0D, sft_date = 0x0F, sft_size = 0x11, sft_pos = 0x15, sft_name = 0x20, sft_owner = 0x31;

constexpr uint16_t dos_time(int h, int m, int s) { return uint16_t(h << 11 | m << 5 | s / 2); }
constexpr uint16_t dos_date(int y, int mo, int d) { return uint16_t((y - 1980) << 9 | mo << 5 | d); }

// Bytes that differ from sector to sector and from offset to offset.
std::vector<uint8_t> pattern(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i ^ (i >> 8) * 37 ^ (i >> 11) * 101 ^ salt);
  return v;
}

constexpr uint32_t readme_size = 3 * 2048 + 100;
constexpr uint32_t big_size = 6 * 2048 + 300;
constexpr uint32_t zip_size = 4106;  // the last 22 bytes straddle a sector boundary
const iso_date readme_date{2001, 2, 3, 4, 5, 6};

std::vector<uint8_t> zip_bytes() {
  std::vector<uint8_t> v = pattern(zip_size, 9);
  const uint8_t eocd[22] = {'P', 'K', 5, 6, 0, 0, 0, 0, 1, 0, 1, 0, 0x33, 0, 0, 0, 0x44, 0x0F, 0, 0, 0, 0};
  std::memcpy(v.data() + zip_size - 22, eocd, 22);
  return v;
}

rig::built_iso main_disc() {
  return rig::build_iso(iso_node::directory(
      "", {iso_node::directory("DOCS", {iso_node::file("README.TXT", pattern(readme_size, 1), readme_date)}),
           iso_node::file("BIG.DAT", pattern(big_size, 2)), iso_node::file("HUNDRED.TXT", pattern(100, 3)),
           iso_node::file("ARCHIVE.ZIP", zip_bytes()),
           iso_node::directory("SUB", {iso_node::file("INNER.TXT", "inner")})}));
}

class Files : public ::testing::TestWithParam<files_param> {
 protected:
  backend be() const { return std::get<0>(GetParam()); }
  const kernel_case& kernel() const { return std::get<1>(GetParam()); }
  bool carry() const { return std::get<2>(GetParam()); }
  bool msdos() const { return kernel().flavour == rig::kernel_flavour::msdos; }
  bool dos4() const { return kernel().major >= 4 || !msdos(); }
  bool msdos4() const { return msdos() && kernel().major == 4; }
  rig::pc_config config() const {
    rig::pc_config c;
    c.be = be();
    c.dos = rig::dos_config{kernel().major, kernel().minor, 'H', kernel().flavour, 40, kernel().umb_kib};
    return c;
  }
  // What the caller of a handle call sees for a redirector error: MS-DOS
  // maps codes that a function does not list into its last listed code.
  uint16_t seen(uint16_t code, std::initializer_list<uint16_t> listed) const {
    if (!msdos()) return code;
    for (uint16_t c : listed)
      if (c == code) return code;
    return *(listed.end() - 1);
  }
  uint16_t seen_open(uint16_t code) const { return seen(code, {3, 2, 0x0C, 4, 0x1A, 5}); }
  uint16_t seen_read(uint16_t code) const { return seen(code, {6, 5}); }
};

INSTANTIATE_TEST_SUITE_P(, Files,
                         ::testing::Combine(::testing::Values(backend::cpu, backend::native),
                                            ::testing::Values(msdos330, msdos400, msdos622, freedos, msdos622_high),
                                            ::testing::Bool()),
                         files_label);

// A PC with MSCD001 (units discs.size()) and the program claiming a letter
// per unit from D: on, a chain spy as the program's previous handler, and a
// DOS application.
struct cd_pc {
  rig::pc p;
  rig::cdrom_driver& drv;
  chain_spy spy;
  rig::dos_api dos;
  rig::machine& m;

  cd_pc(rig::pc_config c, bool carry, std::vector<std::vector<uint8_t>> discs, const std::string& args = "/D:MSCD001")
      : p(c), drv(p.add_cdrom("MSCD001", int(discs.size()))), spy(p), dos(p), m(p.mach()) {
    for (size_t u = 0; u < discs.size(); ++u) drv.unit(int(u)).insert(rig::make_iso_disc(discs[u]));
    EXPECT_EQ(p.run(args).exit_code, 0);
    if (c.dos.umb_kib) {
      EXPECT_GE(p.copies().back(), 0xA000) << "the resident part in an upper block";
    }
    spy.calls = 0;  // start-up's own question for an XMS driver (4300h) reached it
    dos.carry_in = carry;
    clear_logs();
  }
  rig::dos& k() { return p.kernel(); }
  void clear_logs() {
    for (auto& d : p.cdroms()) d->log.clear();
    k().redir_log.clear();
    k().int2f_log.clear();
  }
  // The SFT entry behind a handle of the current process.
  uint32_t sft(uint16_t handle) {
    uint32_t psp = rig::lin(k().current_psp(), 0);
    uint32_t jft = m.rd_far(psp + 0x34);
    return k().sft(m.rd8(jft + handle));
  }
  uint32_t pos(uint16_t handle) { return m.rd32(sft(handle) + sft_pos); }
  std::array<farptr, max_open_files> open_files() { return p.read<std::array<farptr, max_open_files>>("open_files"); }
  int slots_of(uint32_t sft_lin) {
    int n = 0;
    for (farptr f : open_files())
      if (!far_null(f) && rig::lin(f.seg, f.off) == sft_lin) ++n;
    return n;
  }
  int recorded() {
    int n = 0;
    for (farptr f : open_files()) n += !far_null(f);
    return n;
  }
  std::vector<uint16_t> redir_calls() {
    std::vector<uint16_t> v;
    for (auto& c : k().redir_log) v.push_back(c.ax_in);
    return v;
  }
  std::vector<rig::cd_request> reads(rig::cdrom_driver* d = nullptr) {
    std::vector<rig::cd_request> v;
    for (auto& q : (d ? *d : drv).log)
      if (q.command == 128) v.push_back(q);
    return v;
  }
  std::vector<uint8_t> bytes(uint32_t at, size_t n) {
    std::vector<uint8_t> v(n);
    m.read(at, v.data(), n);
    return v;
  }
  uint32_t sector_buf() { return p.sym("sector_buf"); }
  uint16_t data_off() { return uint16_t(dos.data_buf() - rig::lin(k().caller_seg(), 0)); }
  // Points the SDA's current SFT at an entry, as DOS does before a handle call.
  void set_cur_sft(uint32_t e) {
    uint32_t a = k().sda_field("cur_sft");
    m.wr16(a, uint16_t(e & 15)), m.wr16(a + 2, uint16_t(e >> 4));
  }
  void set_fn1(const std::string& s) { m.write(k().sda_field("fn1"), s.c_str(), s.size() + 1); }
};

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return {v.begin() + long(from), v.begin() + long(from + n)};
}

// The whole way of a typical request: DOS qualifies the name, opens the
// file, reads it in pieces (the last at the end of the file) and closes it.
TEST_P(Files, TypicalRequestEndToEnd) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  const uint32_t dir = disc.where.at("/DOCS").lba, data = disc.where.at("/DOCS/README.TXT;1").lba;
  const auto want = pattern(readme_size, 1);

  auto h = x.dos.open("D:\\DOCS\\README.TXT");
  ASSERT_TRUE(h.ok) << h.error;
  // DOCS comes from the path table; README.TXT from DOCS's one sector.
  auto r = x.reads();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].start == disc.path_table_l || r[0].start == disc.path_table_m) << r[0].start;
  EXPECT_EQ(r[1].start, dir);
  x.drv.log.clear();

  std::vector<uint8_t> got;
  for (uint16_t piece : {1000, 1000, 5000, 100}) {
    auto v = x.dos.read(h.value, piece);
    ASSERT_TRUE(v.ok) << v.error;
    got.insert(got.end(), v.value.begin(), v.value.end());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(x.pos(h.value), readme_size);
  // Sector 0 once (the second piece and the head of the third come from the
  // sector buffer), sectors 1 and 2 straight into the caller's buffer, the
  // 100 bytes of sector 3 through the sector buffer; the read at the end
  // costs nothing.
  r = x.reads();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].start, data);
  EXPECT_EQ(r[0].count, 1);
  EXPECT_EQ(r[1].start, data + 1);
  EXPECT_EQ(r[1].count, 2);
  EXPECT_EQ(r[1].transfer, x.dos.data_buf() + 48);
  EXPECT_EQ(r[2].start, data + 3);
  EXPECT_EQ(r[2].count, 1);
  x.drv.log.clear();

  EXPECT_TRUE(x.dos.close(h.value));
  EXPECT_TRUE(x.drv.log.empty()) << "close reads nothing";
  EXPECT_EQ(x.redir_calls(), (std::vector<uint16_t>{0x1123, 0x1116, 0x1108, 0x1108, 0x1108, 0x1108, 0x1106}));
  // 1123h comes back with carry set: DOS qualifies the name by its own rules.
  for (auto& c : x.k().redir_log) EXPECT_EQ(c.cf_out, c.ax_in == 0x1123) << std::hex << c.ax_in;
  EXPECT_EQ(x.recorded(), 0);
  EXPECT_EQ(x.spy.calls, 0) << "nothing passed on";
}

// The driver requests of one read: whole sectors in one request straight
// into the caller's buffer, partial sectors through the sector buffer.
TEST_P(Files, ReadRequests) {
  struct piece {
    uint32_t sector;  // from the file's first
    uint16_t count;
    int32_t into;  // offset in the caller's buffer; -1: the sector buffer
  };
  struct read_case {
    const char* what;
    uint32_t pos;
    uint16_t count;
    uint16_t got;
    std::vector<piece> requests;
  };
  const read_case cases[] = {
      {"three sectors and 100 bytes", 0, 3 * 2048 + 100, 3 * 2048 + 100, {{0, 3, 0}, {3, 1, -1}}},
      {"5000 from 1000", 1000, 5000, 5000, {{0, 1, -1}, {1, 1, 1048}, {2, 1, -1}}},
      {"one sector on a boundary", 2048, 2048, 2048, {{1, 1, 0}}},
      {"less than a sector on a boundary", 2048, 100, 100, {{1, 1, -1}}},
      {"the whole file", 0, uint16_t(big_size), uint16_t(big_size), {{0, 6, 0}, {6, 1, -1}}},
      {"1000 at 10 before the end", big_size - 10, 1000, 10, {{6, 1, -1}}},
      {"at the end", big_size, 100, 0, {}},
      {"past the end", big_size + 50, 100, 0, {}},
      {"nothing", 10, 0, 0, {}},
  };
  rig::built_iso disc = main_disc();
  const uint32_t start = disc.where.at("/BIG.DAT;1").lba;
  const auto want = pattern(big_size, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cd_pc x(config(), carry(), {disc.bytes});  // a fresh sector buffer for each
    auto h = x.dos.open("D:\\BIG.DAT");
    ASSERT_TRUE(h.ok) << h.error;
    ASSERT_TRUE(x.dos.seek(h.value, 0, int32_t(c.pos)).ok);
    x.clear_logs();
    std::vector<uint8_t> fill(0x4000, 0xEE);
    x.m.write(x.dos.data_buf(), fill.data(), fill.size());
    auto v = x.dos.read_far(h.value, x.k().caller_seg(), x.data_off(), c.count);
    ASSERT_TRUE(v.ok) << v.error;
    EXPECT_EQ(v.value, c.got);
    if (c.got) {
      EXPECT_EQ(x.bytes(x.dos.data_buf(), c.got), slice(want, c.pos, c.got));
    }
    EXPECT_EQ(x.bytes(x.dos.data_buf() + c.got, 16), std::vector<uint8_t>(16, 0xEE)) << "nothing written beyond";
    EXPECT_EQ(x.pos(h.value), c.pos + c.got);
    auto r = x.reads();
    ASSERT_EQ(r.size(), c.requests.size());
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].start, start + c.requests[i].sector) << i;
      EXPECT_EQ(r[i].count, c.requests[i].count) << i;
      const uint32_t to = c.requests[i].into >= 0 ? x.dos.data_buf() + uint32_t(c.requests[i].into) : x.sector_buf();
      EXPECT_EQ(r[i].transfer, to) << i;
    }
    // MS-DOS answers a read of 0 bytes itself; FreeDOS asks the redirector.
    size_t calls = c.count == 0 && msdos() ? 0 : 1;
    EXPECT_EQ(x.redir_calls(), std::vector<uint16_t>(calls, 0x1108));
  }
}

// A destination that crosses a segment boundary: through DOS (which clips
// the count at the end of the caller's segment and passes the buffer
// normalised), and as the multiplex call with an offset that is not
// normalised, where the pieces of the read run past offset FFFFh.
TEST_P(Files, DestinationAcrossSegments) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  const auto want = pattern(big_size, 2);
  const uint16_t block = x.k().alloc(0x2000, x.k().shell_psp());
  ASSERT_NE(block, 0);
  const uint32_t base = rig::lin(block, 0);
  std::vector<uint8_t> fill(0x20000, 0xEE);
  x.m.write(base, fill.data(), fill.size());
  auto h = x.dos.open("D:\\BIG.DAT");
  ASSERT_TRUE(h.ok) << h.error;

  ASSERT_TRUE(x.dos.seek(h.value, 0, 1000).ok);
  auto v = x.dos.read_far(h.value, block, 0xF000, 0x2000);
  ASSERT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.value, 0x1000) << "DOS clips at the end of the segment";
  EXPECT_EQ(x.bytes(base + 0xF000, 0x1000), slice(want, 1000, 0x1000));
  EXPECT_EQ(x.bytes(base + 0x10000, 16), std::vector<uint8_t>(16, 0xEE));
  EXPECT_EQ(x.bytes(base, 0x1000), std::vector<uint8_t>(0x1000, 0xEE));

  // block+1000h:F000h is 64 KiB on; the read from 1000 is 1048 bytes of a
  // sector, three sectors, then 1000 bytes at offset 10C18h.
  x.m.write(base, fill.data(), fill.size());
  const uint32_t e = x.sft(h.value);
  x.m.wr32(e + sft_pos, 1000);
  x.set_cur_sft(e);
  const uint32_t dta = x.k().sda_field("dta");
  x.m.wr16(dta, 0xF000), x.m.wr16(dta + 2, block);
  cpu_regs r = marked_regs(0x1108);
  r.set_cf(carry());
  r.set_cx(0x2000);
  r.es = uint16_t(e >> 4), r.edi = e & 15;
  r = x.p.int2f(r);
  EXPECT_FALSE(r.cf());
  EXPECT_EQ(r.cx(), 0x2000);
  EXPECT_EQ(x.bytes(base + 0xF000, 0x2000), slice(want, 1000, 0x2000));
  EXPECT_EQ(x.bytes(base, 0xF000), std::vector<uint8_t>(0xF000, 0xEE)) << "a piece wrapped inside the segment";
  EXPECT_EQ(x.bytes(base + 0x11000, 16), std::vector<uint8_t>(16, 0xEE));
  EXPECT_EQ(x.m.rd32(e + sft_pos), 1000u + 0x2000);
  EXPECT_EQ(x.spy.calls, 0);
}

// What open writes into the SFT entry, by open mode; an FCB open (which the
// rig's DOS does not offer) as the multiplex call DOS makes for one.
TEST_P(Files, OpenFillsTheSft) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  const rig::iso_extent readme = disc.where.at("/DOCS/README.TXT;1");
  struct mode_case {
    uint8_t mode;
    uint16_t sft_mode;
  };
  for (auto c : {mode_case{0x00, 0x0040}, mode_case{0x20, 0x0060}, mode_case{0x10, 0x0050}, mode_case{0x40, 0x0040},
                 mode_case{0x30, 0x0070}}) {
    SCOPED_TRACE(testing::Message() << "mode " << std::hex << int(c.mode));
    // What an entry's last user left (MS-DOS keeps it; FreeDOS clears it).
    for (int i = 0; i < x.k().sft_count(); ++i) {
      x.m.wr16(x.k().sft(i) + sft_time, 0xBEEF);
      x.m.wr16(x.k().sft(i) + sft_date, 0xDEAD);
      x.m.wr32(x.k().sft(i) + sft_pos, 0x12345678);
    }
    auto h = x.dos.open("D:\\DOCS\\README.TXT", c.mode);
    ASSERT_TRUE(h.ok) << h.error;
    const uint32_t e = x.sft(h.value);
    EXPECT_EQ(x.m.rd16(e + sft_ref), 1);
    EXPECT_EQ(x.m.rd16(e + sft_mode), c.sft_mode);
    EXPECT_EQ(x.m.rd8(e + sft_attr), 0x01);
    EXPECT_EQ(x.m.rd16(e + sft_dev_info), 0x8043);
    EXPECT_EQ(x.m.rd32(e + sft_start), readme.lba);
    EXPECT_EQ(x.m.rd32(e + sft_size), readme_size);
    EXPECT_EQ(x.m.rd32(e + sft_pos), 0u);
    EXPECT_EQ(x.m.rd16(e + sft_time), dos_time(4, 5, 6));
    EXPECT_EQ(x.m.rd16(e + sft_date), dos_date(2001, 2, 3));
    EXPECT_EQ(x.m.read_str(e + sft_name, 11), "README  TXT");
    EXPECT_EQ(x.m.rd16(e + sft_owner), x.k().current_psp());
    EXPECT_EQ(x.slots_of(e), 1);
    auto dev = x.dos.device_info(h.value);
    EXPECT_EQ(dev.value, 0x8043);
    EXPECT_TRUE(x.dos.close(h.value));
    EXPECT_EQ(x.slots_of(e), 0);
  }

  // An FCB open: DOS sets bit 15 of the open mode and asks read/write; the
  // open succeeds with its access turned to read, as for a read-only file.
  for (uint16_t mode : {0x8000, 0x8002}) {
    SCOPED_TRACE(testing::Message() << "FCB mode " << std::hex << mode);
    const uint32_t e = x.k().sft(x.k().sft_count() - 1);
    for (int i = 0; i < x.k().sft_entry_size(); ++i) x.m.wr8(e + uint32_t(i), 0);
    x.m.wr16(e + sft_mode, mode);
    x.set_cur_sft(e);
    x.set_fn1("D:\\HUNDRED.TXT");
    x.m.wr16(x.k().sda_field("psp"), x.k().current_psp());
    cpu_regs r = marked_regs(0x1116);
    r.set_cf(carry());
    r.es = uint16_t(e >> 4), r.edi = e & 15;
    r = x.p.int2f(r);
    EXPECT_FALSE(r.cf());
    EXPECT_EQ(r.ax(), 0x1116) << "AX is not written";
    EXPECT_EQ(x.m.rd16(e + sft_mode), 0x8070);
    EXPECT_EQ(x.m.rd16(e + sft_dev_info), 0x8043);
    EXPECT_EQ(x.m.rd32(e + sft_size), 100u);
    EXPECT_EQ(x.slots_of(e), 1);
    x.m.wr16(e + sft_ref, 1);
    r = marked_regs(0x1106);
    r.set_cf(carry());
    r.es = uint16_t(e >> 4), r.edi = e & 15;
    EXPECT_FALSE(x.p.int2f(r).cf());
    EXPECT_EQ(x.slots_of(e), 0);
  }
  EXPECT_EQ(x.spy.calls, 0);
}

// Names that open nothing: a directory (the root too), a missing file, a
// name below a file, a wildcard (FreeDOS answers it with 3). Nothing is
// recorded.
TEST_P(Files, OpenRefusals) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  struct refusal {
    const char* path;
    uint16_t error;
    bool reaches_open;  // DOS refuses a wildcard itself
  };
  const refusal cases[] = {
      // A directory is "access denied" as on a FAT drive; the root, which
      // has no name, "path not found"; so are a name with a backslash behind
      // it and a directory missing on the way.
      {"D:\\DOCS", 5, true},
      {"D:\\", 3, true},
      {"D:\\SUB\\", 3, true},
      {"D:\\NOPE.TXT", 2, true},
      {"D:\\NODIR\\X.TXT", 3, true},
      {"D:\\DOCS\\NOPE.TXT", 2, true},
      {"D:\\HUNDRED.TXT\\X.TXT", 3, true},
      {"D:\\*.TXT", 2, false},
      {"D:\\DOCS\\READ?E.TXT", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    x.clear_logs();
    auto h = x.dos.open(c.path);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.error, !c.reaches_open && !msdos() ? 3 : c.error);
    EXPECT_EQ(x.recorded(), 0);
    auto calls = x.redir_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], 0x1123);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 0x1116), c.reaches_open ? 1 : 0);
  }
  EXPECT_EQ(x.spy.calls, 0);
  // The handle and the SFT entry of each failed open went back to DOS.
  for (int i = 0; i < 17; ++i) {
    auto h = x.dos.open("D:\\HUNDRED.TXT");
    ASSERT_TRUE(h.ok) << i << " " << h.error;
    ASSERT_TRUE(x.dos.close(h.value).ok);
  }
}

// 6C00h: only an action that opens an existing file can succeed on a
// read-only disc.
TEST_P(Files, ExtendedOpenActions) {
  if (!dos4()) GTEST_SKIP() << "extended open came with DOS 4";
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  struct action_case {
    uint16_t action;
    const char* path;
    uint16_t error;  // 0: opened
  };
  const action_case cases[] = {
      {0x01, "D:\\HUNDRED.TXT", 0},  {0x11, "D:\\HUNDRED.TXT", 0},    {0x01, "D:\\NOPE.TXT", 2},
      {0x11, "D:\\NOPE.TXT", 5},     {0x10, "D:\\HUNDRED.TXT", 5},    {0x10, "D:\\NOPE.TXT", 5},
      {0x12, "D:\\HUNDRED.TXT", 5},  {0x02, "D:\\HUNDRED.TXT", 5},    {0x12, "D:\\NOPE.TXT", 5},
      {0x01, "D:\\DOCS", 5},         {0x11, "D:\\HUNDRED.TXT\\X", 3}, {0x12, "D:\\DOCS", 5},
      {0x11, "D:\\NODIR\\X.TXT", 3}, {0x12, "D:\\NODIR\\X.TXT", 3},   {0x10, "D:\\NODIR\\X.TXT", 3},
  };
  // A local file's extended open, for what the caller gets back.
  x.k().add_local_file("C:\\FAT.TXT");
  auto local = x.dos.ext_open("C:\\FAT.TXT", 0x0000, 0x01, 0x0027);
  ASSERT_TRUE(local.ok);
  EXPECT_EQ(local.value.action, 1);
  EXPECT_TRUE(x.dos.close(local.value.handle));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.action << " " << c.path);
    x.clear_logs();
    auto h = x.dos.ext_open(c.path, 0x0000, c.action, 0x0027);
    EXPECT_EQ(x.redir_calls(), (std::vector<uint16_t>{0x1123, 0x112E}));
    if (c.error) {
      EXPECT_FALSE(h.ok);
      EXPECT_EQ(h.error, c.error);
      EXPECT_EQ(x.recorded(), 0);
      continue;
    }
    ASSERT_TRUE(h.ok) << h.error;
    // MS-DOS 3.3 to 6 gives the caller its own CX back; FreeDOS passes the
    // redirector's "opened"; MS-DOS 4.x answers from the caller's frame,
    // where the program writes it, so the caller sees what a local open
    // gives.
    EXPECT_EQ(h.value.action, msdos() && !msdos4() ? 0x0027 : 1);
    if (msdos4()) {
      EXPECT_EQ(h.value.action, local.value.action);
    }
    const uint32_t e = x.sft(h.value.handle);
    EXPECT_EQ(x.m.rd16(e + sft_dev_info), 0x8043);
    EXPECT_EQ(x.m.rd16(e + sft_mode), 0x0040);
    EXPECT_EQ(x.m.rd32(e + sft_size), 100u);
    EXPECT_EQ(x.m.read_str(e + sft_name, 11), "HUNDRED TXT");
    EXPECT_EQ(x.slots_of(e), 1);
    auto v = x.dos.read(h.value.handle, 200);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.value, pattern(100, 3));
    EXPECT_TRUE(x.dos.close(h.value.handle));
    EXPECT_EQ(x.recorded(), 0);
  }
  // Actions DOS itself refuses before the call (low nibble above 2), as the
  // multiplex call; and the redirector's own CX for an opened file, which
  // MS-DOS does not hand on.
  struct direct_case {
    uint16_t action;
    bool opens;
  };
  for (auto c : {direct_case{0x03, false}, direct_case{0x13, false}, direct_case{0x01, true}}) {
    SCOPED_TRACE(testing::Message() << "direct " << std::hex << c.action);
    const uint32_t e = x.k().sft(x.k().sft_count() - 1);
    for (int i = 0; i < x.k().sft_entry_size(); ++i) x.m.wr8(e + uint32_t(i), 0);
    const auto before = x.bytes(e, x.k().sft_entry_size());
    x.set_cur_sft(e);
    x.set_fn1("D:\\HUNDRED.TXT");
    x.m.wr16(x.k().sda_field("ext_action"), c.action);
    cpu_regs r = marked_regs(0x112E);
    r.set_cf(carry());
    r.es = uint16_t(e >> 4), r.edi = e & 15;
    r = x.p.int2f(r);
    if (!c.opens) {
      EXPECT_TRUE(r.cf());
      EXPECT_EQ(r.ax(), 5);
      EXPECT_EQ(x.bytes(e, x.k().sft_entry_size()), before);
      EXPECT_EQ(x.slots_of(e), 0);
      continue;
    }
    EXPECT_FALSE(r.cf());
    EXPECT_EQ(r.cx(), 1);
    EXPECT_EQ(r.ax(), 0x112E) << "AX is not written";
    EXPECT_EQ(x.m.rd16(e + sft_dev_info), 0x8043);
    EXPECT_EQ(x.slots_of(e), 1);
    x.m.wr16(e + sft_ref, 1);
    r = marked_regs(0x1106);
    r.es = uint16_t(e >> 4), r.edi = e & 15;
    EXPECT_FALSE(x.p.int2f(r).cf());
    EXPECT_EQ(x.slots_of(e), 0);
  }

  // The media check: no disc, drive not ready.
  x.drv.unit(0).eject();
  auto h = x.dos.ext_open("D:\\HUNDRED.TXT", 0, 0x01);
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.error, seen_open(21));
  EXPECT_EQ(x.dos.last_error().code, 21);
  EXPECT_EQ(x.spy.calls, 0);
}

// A disc is read-only: an open that asks to write gets what a read-only file
// of a FAT disk gets under the same kernel (the rig's C:\RO.TXT), access
// denied for access 1 and 2 whatever the sharing bits, and a missing file is
// still not found. A refused open leaves the SFT entry as the call found it
// and records nothing.
TEST_P(Files, WriteOpensAnswerAsAReadOnlyFatFile) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  x.k().add_local_file("C:\\RO.TXT", 0x01);
  struct name_case {
    const char *fat, *cd;
  };
  for (auto n : {name_case{"C:\\RO.TXT", "D:\\HUNDRED.TXT"}, name_case{"C:\\NONE.TXT", "D:\\NONE.TXT"}}) {
    for (uint8_t mode : {0x00, 0x01, 0x02, 0x12, 0x21, 0x40, 0x42}) {
      SCOPED_TRACE(testing::Message() << n.cd << " mode " << std::hex << int(mode));
      for (bool extended : {false, true}) {
        if (extended && !dos4()) continue;
        SCOPED_TRACE(extended ? "6C00h" : "3Dh");
        auto open = [&](const char* path) -> rig::dos_value<uint16_t> {
          if (!extended) return x.dos.open(path, mode);
          auto h = x.dos.ext_open(path, mode, 0x01);
          rig::dos_value<uint16_t> v{h};
          v.value = h.value.handle;
          return v;
        };
        auto fat = open(n.fat);
        auto cd = open(n.cd);
        EXPECT_EQ(cd.ok, fat.ok);
        EXPECT_EQ(cd.error, fat.error);
        EXPECT_EQ(cd.ok, (mode & 7) == 0 && std::string(n.cd) != "D:\\NONE.TXT");
        if (!cd.ok) {
          EXPECT_EQ(x.dos.last_error().code, std::string(n.cd) == "D:\\NONE.TXT" ? 2 : 5);
        }
        if (fat.ok) x.dos.close(fat.value);
        if (cd.ok) {
          EXPECT_EQ(x.recorded(), 1);
          EXPECT_TRUE(x.dos.close(cd.value));
        }
        EXPECT_EQ(x.recorded(), 0);
      }
    }
  }
  // An FCB open (0Fh) asks read/write and is not retried read-only: it
  // succeeds as for the read-only FAT file, with the access turned to read.
  for (auto n : {name_case{"RO      TXT", "HUNDRED TXT"}, name_case{"NONE    TXT", "NONE    TXT"}}) {
    SCOPED_TRACE(testing::Message() << "FCB " << n.cd);
    auto fat = x.dos.fcb_open(3, n.fat);
    auto cd = x.dos.fcb_open(4, n.cd);
    EXPECT_EQ(cd.ok, fat.ok);
    EXPECT_EQ(cd.ok, std::string(n.cd) == "HUNDRED TXT");
    if (!cd.ok) continue;
    const uint32_t e = x.k().sft(cd.value);
    EXPECT_EQ(x.m.rd16(e + sft_mode), 0x8070);
    EXPECT_EQ(x.m.rd16(e + sft_dev_info), 0x8043);
    EXPECT_EQ(x.m.rd32(x.dos.fcb_buf() + 0x10), 100u) << "the size in the FCB";
    EXPECT_EQ(x.slots_of(e), 1);
  }
  // As the multiplex calls DOS makes: the entry keeps every byte.
  for (uint16_t mode : {0x0001, 0x0002, 0x0042}) {
    for (uint16_t fn : {0x1116, 0x112E}) {
      if (fn == 0x112E && !dos4()) continue;
      SCOPED_TRACE(testing::Message() << std::hex << fn << " mode " << mode);
      const uint32_t e = x.k().sft(x.k().sft_count() - 1);
      for (int i = 0; i < x.k().sft_entry_size(); ++i) x.m.wr8(e + uint32_t(i), uint8_t(0x5A + i));
      x.m.wr16(e + sft_mode, mode);
      const auto before = x.bytes(e, x.k().sft_entry_size());
      x.set_cur_sft(e);
      x.set_fn1("D:\\HUNDRED.TXT");
      if (fn == 0x112E) {
        x.m.wr16(x.k().sda_field("ext_action"), 0x01);
        x.m.wr16(x.k().sda_field("ext_mode"), mode);
      }
      cpu_regs r = marked_regs(fn);
      r.set_cf(!carry());
      r.es = uint16_t(e >> 4), r.edi = e & 15;
      r = x.p.int2f(r);
      EXPECT_TRUE(r.cf());
      EXPECT_EQ(r.ax(), 5);
      EXPECT_EQ(x.bytes(e, x.k().sft_entry_size()), before);
      EXPECT_EQ(x.slots_of(e), 0);
    }
  }
  EXPECT_EQ(x.spy.calls, 0);
}

// Extended attributes (INT 21h 5702h get, 5703h names, 5704h set), which
// COMMAND.COM 4.00 asks for before TYPE and COPY read: under MS-DOS 4.x a
// disc file answers through 112Dh exactly as a file of a FAT disk without
// extended attributes answers (the rig's C:\FAT.TXT), register by register
// and in the caller's buffer. FreeDOS answers them itself and fails, without
// a redirector call. Another redirector's file is passed on.
TEST_P(Files, ExtendedAttributesAnswerAsAFatFile) {
  if (msdos() && !msdos4()) GTEST_SKIP() << "5702h to 5704h are MS-DOS 4.x's";
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  x.k().add_local_file("C:\\FAT.TXT");
  auto cd = x.dos.open("D:\\HUNDRED.TXT");
  auto fat = x.dos.open("C:\\FAT.TXT");
  ASSERT_TRUE(cd.ok && fat.ok);
  struct ea_case {
    uint8_t fn;
    uint16_t cx, si;
    uint16_t cx_out;  // as a FAT file answers
    bool writes;      // the word 0 at the caller's buffer
  };
  const ea_case cases[] = {
      {2, 0, 0xFFFF, 2, false}, {2, 1, 0xFFFF, 1, false}, {2, 2, 0xFFFF, 2, true},
      {2, 40, 0xFFFF, 2, true}, {3, 0, 0xFFFF, 2, false}, {3, 1, 0x0001, 1, false},
      {3, 7, 0x0001, 2, true},  {4, 0, 0xFFFF, 0, false}, {4, 9, 0x0002, 9, false},
  };
  struct answer {
    cpu_regs r;
    std::vector<uint8_t> buffer;
  };
  auto ask = [&](uint16_t handle, const ea_case& c) {
    x.m.write(x.dos.data_buf(), std::vector<uint8_t>(16, 0xA5).data(), 16);
    cpu_regs r;
    r.eax = 0x5700u | c.fn, r.ebx = handle, r.ecx = c.cx, r.edx = 0x1234, r.esi = c.si, r.ebp = 0x5566;
    r.es = x.k().caller_seg(), r.edi = x.data_off();
    r.ds = x.k().caller_seg();
    return answer{x.dos.int21(r), x.bytes(x.dos.data_buf(), 16)};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "57" << std::hex << int(c.fn) << " CX " << c.cx);
    x.clear_logs();
    answer a = ask(cd.value, c);
    if (!msdos()) {
      EXPECT_TRUE(a.r.cf());
      EXPECT_EQ(a.r.ax(), 1);
      EXPECT_TRUE(x.k().redir_log.empty());
      continue;
    }
    EXPECT_EQ(x.redir_calls(), std::vector<uint16_t>{0x112D});
    answer b = ask(fat.value, c);
    ASSERT_FALSE(a.r.cf());
    EXPECT_FALSE(b.r.cf());
    EXPECT_EQ(a.r.ax(), uint16_t(0x5700 | c.fn)) << "AX is the caller's";
    EXPECT_EQ(a.r.cx(), b.r.cx());
    EXPECT_EQ(a.r.cx(), c.fn == 4 ? c.cx : c.cx_out);
    EXPECT_EQ(a.r.ax(), b.r.ax());
    EXPECT_EQ(a.r.dx(), b.r.dx());
    EXPECT_EQ(a.r.si(), b.r.si());
    EXPECT_EQ(a.r.di(), b.r.di());
    EXPECT_EQ(a.buffer, b.buffer);
    EXPECT_EQ(a.buffer[0] == 0 && a.buffer[1] == 0, c.writes);
    EXPECT_EQ(a.buffer[2], 0xA5) << "one word at most";
  }
  EXPECT_EQ(x.spy.calls, 0);
  if (!msdos()) return;

  // A file this program did not open (another drive number in its
  // device-information word) reaches the previous handler untouched.
  const uint32_t e = x.k().sft(x.k().sft_count() - 1);
  x.m.wr16(e + sft_dev_info, 0x8044);
  cpu_regs r = marked_regs(0x112D);
  r.ebx = 0xB3C4D502u;
  r.set_cf(carry());
  r.es = uint16_t(e >> 4), r.edi = e & 15;
  cpu_regs in = r;
  r = x.p.int2f(r);
  EXPECT_EQ(x.spy.calls, 1);
  EXPECT_EQ(x.spy.seen.eax, in.eax);
  EXPECT_EQ(x.spy.seen.ecx, in.ecx);
  EXPECT_TRUE(r.cf()) << "DOS's own handler: invalid function";
  EXPECT_EQ(r.ax(), 1);
}

// DOS 4.x tells a network drive and a network file by the header that
// CDS +52h and SFT +37h point at: 4409h says remote (DX bit 12) for the
// claimed letter under every kernel, and the entry of an open file points
// at the same header. Under the DOS 3 records neither field exists and the
// SFT entry behind the opened one stays as it was.
TEST_P(Files, DriveAndFileSeenRemote) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  auto d = x.dos.drive_remote(4);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.value & 0x1000, 0x1000);
  auto c = x.dos.drive_remote(3);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.value & 0x1000, 0);
  const uint32_t cds = x.k().cds(3);
  const uint32_t table = x.k().sft(0) - 6;  // the snapshot starts at the table header
  auto sft_before = x.k().snapshot_sft();
  auto h = x.dos.open("D:\\HUNDRED.TXT");
  ASSERT_TRUE(h.ok);
  const uint32_t e = x.sft(h.value);
  // Every byte outside the opened entry is as it was.
  auto sft_after = x.k().snapshot_sft();
  ASSERT_EQ(sft_after.size(), sft_before.size());
  for (size_t i = 0; i < sft_after.size(); ++i)
    if (table + i < e || table + i >= e + x.k().sft_entry_size()) {
      ASSERT_EQ(sft_after[i], sft_before[i]) << i;
    }
  if (dos4()) {
    const uint32_t hdr = rig::lin(x.m.rd16(cds + 0x54), x.m.rd16(cds + 0x52));
    EXPECT_EQ(x.m.rd16(hdr + 0x0C), 0x0800);
    EXPECT_EQ(rig::lin(x.m.rd16(e + 0x39), x.m.rd16(e + 0x37)), hdr);
  }
  EXPECT_TRUE(x.dos.close(h.value));
  // INT 25h (what CHKDSK reads with) is refused for a network drive.
  auto int25 = [&](uint8_t drive) {
    cpu_regs r;
    r.eax = drive, r.ecx = 1, r.edx = 0;
    r.ds = x.k().caller_seg(), r.ebx = x.data_off();
    r.ss = x.k().caller_seg(), r.esp = x.k().caller_sp();
    x.m.call_int(0x25, r);
    return r;
  };
  cpu_regs r = int25(3);
  EXPECT_TRUE(r.cf());
  EXPECT_EQ(r.ax(), 0x0001);
  if (msdos4()) {
    // Without the header MS-DOS 4.x takes the letter for a local one: 4409h
    // says local, and INT 25h reads through a null parameter block.
    x.m.wr32(cds + 0x52, 0);
    EXPECT_EQ(x.dos.drive_remote(4).value & 0x1000, 0);
    EXPECT_THROW(int25(3), rig::guest_fault);
  }
}

// DOS counts the references of a duplicated handle; each close drops one and
// the last frees the slot.
TEST_P(Files, ReferenceCounts) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  auto h = x.dos.open("D:\\HUNDRED.TXT");
  ASSERT_TRUE(h.ok);
  const uint32_t e = x.sft(h.value);
  auto d = x.dos.dup(h.value);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(x.m.rd16(e + sft_ref), 2);
  x.clear_logs();
  EXPECT_TRUE(x.dos.close(h.value));
  EXPECT_EQ(x.m.rd16(e + sft_ref), 1);
  EXPECT_EQ(x.slots_of(e), 1);
  // The other handle still reads.
  auto v = x.dos.read(d.value, 100);
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.value, pattern(100, 3));
  EXPECT_TRUE(x.dos.close(d.value));
  EXPECT_EQ(x.m.rd16(e + sft_ref), 0);
  EXPECT_EQ(x.slots_of(e), 0);
  EXPECT_EQ(x.redir_calls(), (std::vector<uint16_t>{0x1106, 0x1108, 0x1106}));
  EXPECT_EQ(x.drv.reads(), 1u) << "the read's one sector; the closes read nothing";
  EXPECT_EQ(x.drv.log.size(), 3u) << "and the read's media check";
}

// Close all at a child's exit closes the child's files only, and the call
// goes on to the end of the chain; made directly, it does the same.
TEST_P(Files, CloseAllOfAProcess) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  auto mine = x.dos.open("D:\\HUNDRED.TXT");
  ASSERT_TRUE(mine.ok);
  const uint32_t parent_sft = x.sft(mine.value);
  const uint16_t parent = x.k().current_psp();

  // At the exit DOS closes the child's handles and sends 111Dh.
  const uint16_t child = x.dos.start_child();
  ASSERT_NE(child, 0);
  auto a = x.dos.open("D:\\DOCS\\README.TXT"), b = x.dos.open("D:\\BIG.DAT");
  ASSERT_TRUE(a.ok && b.ok);
  const uint32_t sa = x.sft(a.value), sb = x.sft(b.value);
  EXPECT_EQ(x.m.rd16(sa + sft_owner), child);
  EXPECT_EQ(x.recorded(), 3);
  x.clear_logs();
  x.dos.end_child();
  EXPECT_EQ(x.k().current_psp(), parent);
  EXPECT_EQ(x.slots_of(sa) + x.slots_of(sb), 0);
  EXPECT_EQ(x.m.rd16(sa + sft_ref), 0);
  EXPECT_EQ(x.m.rd16(sb + sft_ref), 0);
  EXPECT_EQ(x.slots_of(parent_sft), 1);
  EXPECT_EQ(x.m.rd16(parent_sft + sft_ref), 1);
  auto calls = x.redir_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 0x111D), 1);
  bool reached_end = false;
  for (auto& c : x.k().int2f_log) reached_end |= c.ax == 0x111D;
  EXPECT_TRUE(reached_end) << "111Dh reaches DOS's end of the chain";

  // 111Dh on its own while the child still holds its file.
  const uint16_t child2 = x.dos.start_child();
  auto c = x.dos.open("D:\\BIG.DAT");
  ASSERT_TRUE(c.ok);
  const uint32_t sc = x.sft(c.value);
  x.m.wr16(x.k().sda_field("psp"), child2);
  const int before = x.spy.calls;
  cpu_regs in = marked_regs(0x111D);
  in.set_cf(carry());
  in.ss = x.k().caller_seg(), in.esp = (in.esp & 0xFFFF0000u) | x.k().caller_sp();
  x.p.int2f(in);
  EXPECT_EQ(x.slots_of(sc), 0);
  EXPECT_EQ(x.m.rd16(sc + sft_ref), 0);
  EXPECT_EQ(x.slots_of(parent_sft), 1);
  EXPECT_EQ(x.m.rd16(parent_sft + sft_ref), 1);
  ASSERT_EQ(x.spy.calls, before + 1);
  expect_passed_on_regs(x.spy.seen, in);
  EXPECT_EQ(x.spy.seen_frame_flags, in.flags);
  x.dos.end_child();
  EXPECT_EQ(x.slots_of(parent_sft), 1);
  EXPECT_TRUE(x.dos.close(mine.value));
  EXPECT_EQ(x.recorded(), 0);
}

// Thirty files recorded: the thirty-first opens, reads and closes, and is
// not recorded; a freed slot takes the next file.
TEST_P(Files, ThirtyRecordedFiles) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  std::vector<uint16_t> shell_handles, child_handles;
  std::vector<uint32_t> sfts;
  bool in_child = false;
  while (sfts.size() < 31) {
    auto h = x.dos.open("D:\\HUNDRED.TXT");
    if (!h.ok && h.error == 4 && !in_child) {  // the shell's handles are used up
      ASSERT_NE(x.dos.start_child(), 0);
      in_child = true;
      continue;
    }
    ASSERT_TRUE(h.ok) << sfts.size() << " " << h.error;
    (in_child ? child_handles : shell_handles).push_back(h.value);
    sfts.push_back(x.sft(h.value));
  }
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(x.slots_of(sfts[i]), 1) << i;
  EXPECT_EQ(x.slots_of(sfts[30]), 0);
  EXPECT_EQ(x.recorded(), 30);
  const uint16_t last = child_handles.back();
  auto v = x.dos.read(last, 100);
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.value, pattern(100, 3));
  EXPECT_TRUE(x.dos.close(last));
  EXPECT_EQ(x.recorded(), 30);
  // One recorded file closed: its slot takes the next open.
  EXPECT_TRUE(x.dos.close(child_handles.front()));
  EXPECT_EQ(x.recorded(), 29);
  auto again = x.dos.open("D:\\HUNDRED.TXT");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(x.slots_of(x.sft(again.value)), 1);
  EXPECT_EQ(x.recorded(), 30);
  x.dos.end_child();
  EXPECT_EQ(x.recorded(), int(shell_handles.size()));
}

// A driver error while reading: the mapped DOS error reaches the caller (as
// MS-DOS remaps it; the extended error keeps it), the position stays, and
// the next read gets the right data. Also when only a later piece fails,
// and when a lookup cannot read its directory sector.
TEST_P(Files, DriverErrors) {
  rig::built_iso disc = main_disc();
  const uint32_t big = disc.where.at("/BIG.DAT;1").lba, docs = disc.where.at("/DOCS").lba;
  const auto want = pattern(big_size, 2);
  struct error_case {
    uint8_t driver;
    uint16_t dos;
  };
  struct where_case {
    const char* what;
    uint32_t pos;
    uint16_t count;
    uint32_t failing;  // sector of the file
  };
  const where_case wheres[] = {
      {"the first piece", 0, 100, 0},
      {"straight into the buffer", 0, 4096, 0},
      {"the second piece", 1000, 5000, 1},
      {"the third piece", 1000, 5000, 2},
  };
  for (auto err :
       {error_case{0x02, 21}, error_case{0x0B, 30}, error_case{0x08, 27}, error_case{0x0C, 31}, error_case{0x11, 31}}) {
    for (const auto& w : wheres) {
      SCOPED_TRACE(testing::Message() << "error " << std::hex << int(err.driver) << " in " << w.what);
      cd_pc x(config(), carry(), {disc.bytes});
      auto h = x.dos.open("D:\\BIG.DAT");
      ASSERT_TRUE(h.ok);
      ASSERT_TRUE(x.dos.seek(h.value, 0, int32_t(w.pos)).ok);
      const uint32_t s = big + w.failing;
      x.drv.faults.push_back(
          {[s](const rig::cd_request& q) { return q.command == 128 && q.start == s; }, err.driver, -1});
      auto v = x.dos.read_far(h.value, x.k().caller_seg(), x.data_off(), w.count);
      EXPECT_FALSE(v.ok);
      EXPECT_EQ(v.error, seen_read(err.dos));
      EXPECT_EQ(x.dos.last_error().code, err.dos);
      EXPECT_EQ(x.pos(h.value), w.pos);
      x.drv.faults.clear();
      v = x.dos.read_far(h.value, x.k().caller_seg(), x.data_off(), w.count);
      ASSERT_TRUE(v.ok) << v.error;
      EXPECT_EQ(v.value, w.count);
      EXPECT_EQ(x.bytes(x.dos.data_buf(), w.count), slice(want, w.pos, w.count));
      EXPECT_EQ(x.pos(h.value), w.pos + w.count);
    }
    // A lookup whose directory sector cannot be read.
    SCOPED_TRACE(testing::Message() << "error " << std::hex << int(err.driver) << " in a lookup");
    cd_pc x(config(), carry(), {disc.bytes});
    x.drv.faults.push_back(
        {[docs](const rig::cd_request& q) { return q.command == 128 && q.start == docs; }, err.driver, -1});
    auto h = x.dos.open("D:\\DOCS\\README.TXT");
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.error, seen_open(err.dos));
    EXPECT_EQ(x.dos.last_error().code, err.dos);
    EXPECT_EQ(x.recorded(), 0);
    x.drv.faults.clear();
    h = x.dos.open("D:\\DOCS\\README.TXT");
    ASSERT_TRUE(h.ok) << h.error;
    auto v = x.dos.read(h.value, readme_size);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.value, pattern(readme_size, 1));
  }
}

// 4202h: DOS asks the redirector for a file opened deny-none (the program
// makes every handle open so); the new position is the size plus the
// caller's signed offset.
TEST_P(Files, SeekFromEnd) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  auto h = x.dos.open("D:\\HUNDRED.TXT");
  ASSERT_TRUE(h.ok);
  const auto data = pattern(100, 3);
  struct seek_case {
    int32_t offset;
    uint32_t pos;
  };
  for (auto c : {seek_case{-5, 95}, seek_case{0, 100}, seek_case{-100, 0}, seek_case{10, 110}, seek_case{-1, 99}}) {
    SCOPED_TRACE(c.offset);
    x.clear_logs();
    auto s = x.dos.seek(h.value, 2, c.offset);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.value, c.pos);
    EXPECT_EQ(x.pos(h.value), c.pos);
    ASSERT_EQ(x.redir_calls(), std::vector<uint16_t>{0x1121});
    EXPECT_FALSE(x.k().redir_log[0].cf_out);
    EXPECT_EQ(x.k().redir_log[0].ax_out, uint16_t(c.pos));
    auto v = x.dos.read(h.value, 200);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.value, c.pos < 100 ? slice(data, c.pos, 100 - c.pos) : std::vector<uint8_t>{});
    EXPECT_EQ(x.pos(h.value), std::max<uint32_t>(c.pos, 100));
  }
  EXPECT_TRUE(x.dos.close(h.value));

  // The end-of-central-directory record of a ZIP archive: 22 bytes back from
  // the end, across a sector boundary.
  auto z = x.dos.open("D:\\ARCHIVE.ZIP");
  ASSERT_TRUE(z.ok);
  auto s = x.dos.seek(z.value, 2, -22);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.value, zip_size - 22);
  auto v = x.dos.read(z.value, 22);
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.value, slice(zip_bytes(), zip_size - 22, 22));
  EXPECT_EQ(v.value[0], 'P');
  EXPECT_EQ(v.value[3], 6);
  EXPECT_EQ(x.spy.calls, 0);
}

// Two letters with different discs: each file is read from its own drive's
// disc, whichever drive the latest request named; closes free their slots.
TEST_P(Files, EachFileReadsFromItsOwnDrive) {
  const auto a_data = pattern(5000, 0x41), b_data = pattern(7000, 0x42);
  rig::built_iso da = rig::build_iso(iso_node::directory("", {iso_node::file("FILE.TXT", a_data)}));
  rig::iso_options ob;
  ob.volume_id = "SECOND";
  // Disc B's file lies on other sectors than disc A's.
  rig::built_iso db = rig::build_iso(
      iso_node::directory("", {iso_node::file("AAA.DAT", pattern(9000, 7)), iso_node::file("FILE.TXT", b_data)}), ob);
  struct layout_case {
    const char* what;
    bool two_drivers;
  };
  for (auto lc : {layout_case{"two units", false}, layout_case{"two drivers", true}}) {
    SCOPED_TRACE(lc.what);
    rig::pc p(config());
    chain_spy spy(p);
    rig::cdrom_driver* d0 = nullptr;
    rig::cdrom_driver* d1 = nullptr;
    if (lc.two_drivers) {
      d0 = &p.add_cdrom("MSCD001", 1);
      d1 = &p.add_cdrom("MSCD002", 1);
      d0->unit(0).insert(rig::make_iso_disc(da.bytes));
      d1->unit(0).insert(rig::make_iso_disc(db.bytes));
      ASSERT_EQ(p.run("/D:MSCD001 /D:MSCD002").exit_code, 0);
    } else {
      d0 = d1 = &p.add_cdrom("MSCD001", 2);
      d0->unit(0).insert(rig::make_iso_disc(da.bytes));
      d0->unit(1).insert(rig::make_iso_disc(db.bytes));
      ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
    }
    spy.calls = 0;  // start-up's own question for an XMS driver (4300h) reached it
    rig::dos_api dos(p);
    dos.carry_in = carry();
    rig::machine& m = p.mach();
    auto sft_of = [&](uint16_t h) {
      uint32_t jft = m.rd_far(rig::lin(p.kernel().current_psp(), 0) + 0x34);
      return p.kernel().sft(m.rd8(jft + h));
    };
    auto ofs = [&] { return p.read<std::array<farptr, max_open_files>>("open_files"); };
    auto he = dos.open("E:\\FILE.TXT");
    ASSERT_TRUE(he.ok) << he.error;
    auto hd = dos.open("D:\\FILE.TXT");
    ASSERT_TRUE(hd.ok) << hd.error;
    EXPECT_EQ(m.rd16(sft_of(hd.value) + sft_dev_info), 0x8043);
    EXPECT_EQ(m.rd16(sft_of(he.value) + sft_dev_info), 0x8044);
    EXPECT_EQ(m.rd32(sft_of(he.value) + sft_size), 7000u);

    // The latest request named D:; E:'s file still reads from E:'s disc.
    d0->log.clear(), d1->log.clear();
    std::vector<uint8_t> ge, gd;
    for (int round = 0; round < 4; ++round) {
      auto ve = dos.read(he.value, 1750);
      auto vd = dos.read(hd.value, 1250);
      ASSERT_TRUE(ve.ok && vd.ok);
      ge.insert(ge.end(), ve.value.begin(), ve.value.end());
      gd.insert(gd.end(), vd.value.begin(), vd.value.end());
    }
    EXPECT_EQ(ge, b_data);
    EXPECT_EQ(gd, a_data);
    const uint32_t b_start = db.where.at("/FILE.TXT;1").lba, a_start = da.where.at("/FILE.TXT;1").lba;
    auto check_unit = [&](rig::cdrom_driver& d, int unit, uint32_t first, uint32_t sectors) {
      for (auto& q : d.log)
        if (q.command == 128 && q.unit == unit) {
          EXPECT_GE(q.start, first);
          EXPECT_LT(q.start, first + sectors);
        }
      EXPECT_GT(d.reads(unit), 0u);
    };
    check_unit(*d1, lc.two_drivers ? 0 : 1, b_start, 4);
    check_unit(*d0, 0, a_start, 3);

    // Seek from end of each: its own size.
    auto se = dos.seek(he.value, 2, -7);
    ASSERT_TRUE(se.ok);
    EXPECT_EQ(se.value, 6993u);
    auto sd = dos.seek(hd.value, 2, -7);
    ASSERT_TRUE(sd.ok);
    EXPECT_EQ(sd.value, 4993u);
    auto te = dos.read(he.value, 100);
    ASSERT_TRUE(te.ok);
    EXPECT_EQ(te.value, slice(b_data, 6993, 7));

    // An extended open of E: opens on E:.
    if (dos4()) {
      auto x = dos.ext_open("E:\\FILE.TXT", 0, 0x01);
      ASSERT_TRUE(x.ok) << x.error;
      EXPECT_EQ(m.rd16(sft_of(x.value.handle) + sft_dev_info), 0x8044);
      auto v = dos.read(x.value.handle, 10000);
      ASSERT_TRUE(v.ok);
      EXPECT_EQ(v.value, b_data);
      EXPECT_TRUE(dos.close(x.value.handle));
    }

    // E:'s close while the first filename buffer names D:.
    EXPECT_TRUE(dos.open("D:\\FILE.TXT").ok);
    EXPECT_TRUE(dos.close(he.value));
    EXPECT_TRUE(dos.close(hd.value));
    int left = 0;
    for (farptr f : ofs()) left += !far_null(f);
    EXPECT_EQ(left, 1) << "only the last open D: file";
    EXPECT_EQ(spy.calls, 0);
  }
}

// Close reads nothing from the disc: with the disc gone it still drops the
// reference and frees the slot.
TEST_P(Files, CloseWithTheDiscRemoved) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  auto h = x.dos.open("D:\\HUNDRED.TXT");
  ASSERT_TRUE(h.ok);
  const uint32_t e = x.sft(h.value);
  x.drv.unit(0).eject();
  x.clear_logs();
  EXPECT_TRUE(x.dos.close(h.value));
  EXPECT_TRUE(x.drv.log.empty()) << "no media check, no read";
  EXPECT_EQ(x.m.rd16(e + sft_ref), 0);
  EXPECT_EQ(x.slots_of(e), 0);
  ASSERT_EQ(x.k().redir_log.size(), 1u);
  EXPECT_FALSE(x.k().redir_log[0].cf_out);
  // An open now finds no disc.
  auto o = x.dos.open("D:\\HUNDRED.TXT");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, seen_open(21));
  EXPECT_EQ(x.dos.last_error().code, 21);
}

// Another disc between two opens: the old disc's files are gone, the new
// disc's file of the same name reads the new data.
TEST_P(Files, DiscSwapBetweenOpens) {
  rig::built_iso old_disc = rig::build_iso(
      iso_node::directory("", {iso_node::file("OLD.TXT", "only on the old disc"), iso_node::file("SAME.TXT", "old")}));
  rig::iso_options o;
  o.volume_id = "NEWDISC";
  const auto fresh = pattern(3000, 0x5A);
  rig::built_iso new_disc = rig::build_iso(
      iso_node::directory(
          "", {iso_node::file("NEW.TXT", "new"), iso_node::directory("PAD", {}), iso_node::file("SAME.TXT", fresh)}),
      o);
  cd_pc x(config(), carry(), {old_disc.bytes});
  auto a = x.dos.read_file("D:\\OLD.TXT");
  ASSERT_TRUE(a.ok);
  auto b = x.dos.read_file("D:\\SAME.TXT");
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(std::string(b.value.begin(), b.value.end()), "old");
  x.drv.unit(0).insert(rig::make_iso_disc(new_disc.bytes));
  auto gone = x.dos.open("D:\\OLD.TXT");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, 2);
  auto h = x.dos.open("D:\\SAME.TXT");
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(x.m.rd32(x.sft(h.value) + sft_size), 3000u);
  EXPECT_EQ(x.m.rd32(x.sft(h.value) + sft_start), new_disc.where.at("/SAME.TXT;1").lba);
  auto v = x.dos.read(h.value, 4000);
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.value, fresh);
  EXPECT_TRUE(x.dos.close(h.value));
}

// 36h: fixed figures for every claimed drive, disc or no disc; DOS swaps BX
// and DX for its caller.
TEST_P(Files, DiskSpace) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes, disc.bytes});
  for (int round = 0; round < 2; ++round) {
    for (uint8_t drive : {4, 5}) {
      SCOPED_TRACE(testing::Message() << "drive " << int(drive) << (round ? " without a disc" : ""));
      x.clear_logs();
      rig::disk_space s = x.dos.disk_free(drive);
      EXPECT_EQ(s.ax, 1);
      EXPECT_EQ(s.bx, 0);  // free clusters
      EXPECT_EQ(s.cx, 2048);
      EXPECT_EQ(s.dx, 10);  // total clusters
      ASSERT_EQ(x.redir_calls(), std::vector<uint16_t>{0x110C});
      EXPECT_FALSE(x.k().redir_log[0].cf_out);
      EXPECT_EQ(x.k().redir_log[0].ax_out, 1);
      EXPECT_TRUE(x.reads().empty());
    }
    x.drv.unit(0).eject();
    x.drv.unit(1).eject();
  }
  EXPECT_EQ(x.spy.calls, 0);
}

// Requests for another drive's file or name reach the previous handler with
// the caller's registers, and change nothing.
TEST_P(Files, OtherDrivesPassOn) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  x.k().add_local_file("C:\\LOCAL.TXT");
  auto local = x.dos.open("C:\\LOCAL.TXT");
  ASSERT_TRUE(local.ok) << local.error;
  const uint32_t local_sft = x.sft(local.value);
  ASSERT_EQ(x.m.rd16(local_sft + sft_dev_info) & 0x8000, 0);
  // Another redirector's file: remote, drive F:.
  const uint32_t other = x.k().sft(x.k().sft_count() - 1);
  for (int i = 0; i < x.k().sft_entry_size(); ++i) x.m.wr8(other + uint32_t(i), uint8_t(0x30 + i));
  x.m.wr16(other + sft_ref, 1);
  x.m.wr16(other + sft_dev_info, 0x8045);
  x.m.wr32(other + sft_size, 100);
  x.m.wr32(other + sft_pos, 0);
  // An open of D: to leave D: in the first filename buffer.
  auto mine = x.dos.open("D:\\HUNDRED.TXT");
  ASSERT_TRUE(mine.ok);
  const int recorded = x.recorded();

  struct pass_case {
    const char* what;
    uint16_t ax;
    uint32_t sft;
    const char* fn1;  // null: leave it naming D:
  };
  const pass_case cases[] = {
      {"read of a local file", 0x1108, local_sft, nullptr},
      {"read of F:'s file", 0x1108, other, nullptr},
      {"seek from end of a local file", 0x1121, local_sft, nullptr},
      {"seek from end of F:'s file", 0x1121, other, nullptr},
      {"close of a local file", 0x1106, local_sft, nullptr},
      {"close of F:'s file", 0x1106, other, nullptr},
      {"open on F:", 0x1116, other, "F:\\HUNDRED.TXT"},
      {"open on C:", 0x1116, other, "C:\\HUNDRED.TXT"},
      {"extended open on F:", 0x112E, other, "F:\\HUNDRED.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fn1) x.set_fn1(c.fn1);
    x.set_cur_sft(c.sft);
    const auto sft_before = x.bytes(c.sft, x.k().sft_entry_size());
    x.clear_logs();
    cpu_regs in = marked_regs(c.ax);
    in.set_cf(carry());
    in.set_cx(100);
    in.es = uint16_t(c.sft >> 4), in.edi = (in.edi & 0xFFFF0000u) | (c.sft & 15);
    in.ss = x.k().caller_seg(), in.esp = (in.esp & 0xFFFF0000u) | x.k().caller_sp();
    const int before = x.spy.calls;
    x.p.int2f(in);
    ASSERT_EQ(x.spy.calls, before + 1);
    expect_passed_on_regs(x.spy.seen, in);
    EXPECT_EQ(x.spy.seen_frame_flags, in.flags);
    EXPECT_EQ(x.bytes(c.sft, x.k().sft_entry_size()), sft_before);
    EXPECT_TRUE(x.drv.log.empty());
    EXPECT_EQ(x.recorded(), recorded);
  }
  // Disk space for C:.
  cpu_regs in = marked_regs(0x110C);
  in.set_cf(carry());
  const uint32_t cds_c = x.k().cds(2);
  in.es = uint16_t(cds_c >> 4), in.edi = (in.edi & 0xFFFF0000u) | (cds_c & 15);
  in.ss = x.k().caller_seg(), in.esp = (in.esp & 0xFFFF0000u) | x.k().caller_sp();
  const int before = x.spy.calls;
  x.p.int2f(in);
  ASSERT_EQ(x.spy.calls, before + 1);
  expect_passed_on_regs(x.spy.seen, in);
  EXPECT_TRUE(x.dos.close(mine.value));
}

}  // namespace

namespace {

// The calls of INT 21h that would change a drive, as a DOS application makes
// them on the claimed one: each is refused ("access denied") or names what
// is missing as DOS does on a FAT drive, none is passed on, and the disc
// shows the same tree afterwards.
TEST_P(Files, WritesAreRefusedAndChangeNothing) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  enum op { md, rd, del, ren, attr, create, create_new };
  struct write_case {
    op call;
    const char* path;
    uint16_t error;
    uint16_t fn;  // the redirector function DOS asks
  };
  const write_case cases[] = {
      {md, "D:\\NEWDIR", 5, 0x1103},          {md, "D:\\DOCS", 5, 0x1103},
      {md, "D:\\NODIR\\NEW", 3, 0x1103},      {rd, "D:\\DOCS", 5, 0x1101},
      {rd, "D:\\NODIR", 3, 0x1101},           {rd, "D:\\HUNDRED.TXT", 3, 0x1101},
      {del, "D:\\HUNDRED.TXT", 5, 0x1113},    {del, "D:\\DOCS\\README.TXT", 5, 0x1113},
      {del, "D:\\NOPE.TXT", 2, 0x1113},       {del, "D:\\NODIR\\X.TXT", 3, 0x1113},
      {ren, "D:\\HUNDRED.TXT", 5, 0x1111},    {ren, "D:\\NOPE.TXT", 2, 0x1111},
      {attr, "D:\\HUNDRED.TXT", 5, 0x110E},   {attr, "D:\\DOCS", 5, 0x110E},
      {attr, "D:\\NOPE.TXT", 2, 0x110E},      {create, "D:\\NEW.TXT", 5, 0x1117},
      {create, "D:\\HUNDRED.TXT", 5, 0x1117}, {create, "D:\\NODIR\\NEW.TXT", 3, 0x1117},
      {create_new, "D:\\NEW.TXT", 5, 0x1117}, {create_new, "D:\\HUNDRED.TXT", 5, 0x1117},
  };
  const auto before = x.dos.list("D:\\*.*", 0x16);
  const auto docs_before = x.dos.list("D:\\DOCS\\*.*", 0x16);
  ASSERT_FALSE(before.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    x.clear_logs();
    rig::dos_result r;
    switch (c.call) {
      case md:
        r = x.dos.mkdir(c.path);
        break;
      case rd:
        r = x.dos.rmdir(c.path);
        break;
      case del:
        r = x.dos.unlink(c.path);
        break;
      case ren:
        r = x.dos.rename(c.path, "D:\\RENAMED.TXT");
        break;
      case attr:
        r = x.dos.setattr(c.path, 0x20);
        break;
      case create:
        r = x.dos.create(c.path, 0);
        break;
      case create_new:
        r = x.dos.create(c.path, 0, true);
        break;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    auto calls = x.redir_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), c.fn);
    EXPECT_EQ(x.recorded(), 0);
  }
  EXPECT_EQ(x.spy.calls, 0) << "nothing was passed on";
  auto same = [](const std::vector<rig::found_file>& a, const std::vector<rig::found_file>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].name != b[i].name || a[i].attr != b[i].attr || a[i].size != b[i].size) return false;
    return true;
  };
  EXPECT_TRUE(same(x.dos.list("D:\\*.*", 0x16), before));
  EXPECT_TRUE(same(x.dos.list("D:\\DOCS\\*.*", 0x16), docs_before));
  auto hundred = x.dos.read_file("D:\\HUNDRED.TXT");
  ASSERT_TRUE(hundred.ok);
  EXPECT_EQ(hundred.value, pattern(100, 3));
}

// "IF EXIST D:\DIR\NUL": find first of a character device's name as the last
// part of a path finds the device when the directory is there (its name,
// attribute 40h, nothing more to find) and "path not found" when it is
// not; get attributes of it says "file not found", as on a FAT drive. A
// name that is no device's, or one with a wildcard, is looked for on the
// disc.
TEST_P(Files, DeviceNamesInADirectory) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  struct device_case {
    const char* path;
    uint16_t error;  // 0: the device is found
    const char* name;
  };
  const device_case cases[] = {
      {"D:\\DOCS\\NUL", 0, "NUL"},          {"D:\\SUB\\CON", 0, "CON"},     {"D:\\NUL", 0, "NUL"},
      {"D:\\DOCS\\NUL.TXT", 0, "NUL"},      {"D:\\MSCD001", 0, "MSCD001"},  {"D:\\NODIR\\NUL", 3, nullptr},
      {"D:\\HUNDRED.TXT\\NUL", 3, nullptr}, {"D:\\DOCS\\NU?", 18, nullptr}, {"D:\\DOCS\\NULL", 18, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    x.clear_logs();
    auto f = x.dos.find_first(c.path, 0);
    ASSERT_FALSE(x.redir_calls().empty());
    EXPECT_EQ(x.redir_calls().back(), 0x111B);
    if (c.error) {
      EXPECT_FALSE(f.ok);
      EXPECT_EQ(f.error, c.error);
      continue;
    }
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.value.name, c.name);
    EXPECT_EQ(f.value.attr, 0x40);
    EXPECT_EQ(f.value.size, 0u);
    auto next = x.dos.find_next();
    EXPECT_FALSE(next.ok);
    EXPECT_EQ(next.error, 18);
    auto a = x.dos.getattr(c.path);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, 2);
  }
  EXPECT_EQ(x.spy.calls, 0);
}

}  // namespace

namespace {

// "D:NUL", a device's name right behind the letter. FreeDOS asks the
// redirector to qualify it before it looks for a device; qualified by DOS
// itself it is the device on our drive, and the real kernel's chdir of it
// then stops at the critical-error prompt for drive A:. The program
// qualifies it to the name in the root instead: chdir comes back to it as
// 1105h and fails with "path not found", find first finds the device, and
// a name that is no device's is left to DOS. MS-DOS never asks.
TEST_P(Files, ADeviceNameBehindTheLetter) {
  rig::built_iso disc = main_disc();
  cd_pc x(config(), carry(), {disc.bytes});
  struct qualify_case {
    const char* name;
    const char *freedos, *msdos;  // the qualified name
  };
  const qualify_case cases[] = {
      {"D:NUL", "D:\\NUL", "D:/NUL"},
      {"d:con", "D:\\CON", "D:/CON"},
      {"D:NUL.TXT", "D:\\NUL", "D:/NUL"},
      {"D:NULL", "D:\\NULL", "D:\\NULL"},
      {"D:HUNDRED.TXT", "D:\\HUNDRED.TXT", "D:\\HUNDRED.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = x.dos.truename(c.name);
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_EQ(t.value, msdos() ? c.msdos : c.freedos);
  }
  x.clear_logs();
  auto cd = x.dos.chdir("D:NUL");
  EXPECT_FALSE(cd.ok);
  if (!msdos()) {
    EXPECT_EQ(cd.error, 3);
    EXPECT_EQ(x.redir_calls(), (std::vector<uint16_t>{0x1123, 0x1105}));
    auto f = x.dos.find_first("D:NUL", 0);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.value.name, "NUL");
    EXPECT_EQ(f.value.attr, 0x40);
  }
  EXPECT_EQ(x.dos.getcwd(4).value, "");
  EXPECT_EQ(x.spy.calls, 0);
}

}  // namespace
