// DOS's side of the redirector interface: the file API of the rig's kernel
// stand-in, driven through dos_api, against a small fake redirector on
// INT 2Fh that records what DOS passed and answers from a table. No program
// runs here, so the stub backend is enough.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rig/dos/api.h"

namespace {

using namespace rig;

struct kernel_case {
  const char* name;
  uint8_t major, minor;
  kernel_flavour flavour;
};
void PrintTo(const kernel_case& k, std::ostream* os) { *os << k.name; }
constexpr kernel_case msdos622{"MSDOS622", 6, 22, kernel_flavour::msdos};
constexpr kernel_case msdos330{"MSDOS330", 3, 30, kernel_flavour::msdos};
constexpr kernel_case freedos{"FreeDOS", 7, 10, kernel_flavour::freedos};
constexpr kernel_case msdos710{"MSDOS710", 7, 10, kernel_flavour::msdos};

// What DOS passed on one call, seen at the fake redirector's entry.
struct seen_call {
  uint16_t ax;
  uint16_t es, di, cx, dx;
  bool cf_in;
  uint16_t stack_word;  // the word above the interrupt frame
  std::string fn1;      // the first filename buffer at entry
  std::vector<uint8_t> fn1_head;
  uint32_t sda_dta, cur_sft, cur_cds;
  uint8_t srch_attr, open_mode;
  uint16_t psp;
  uint16_t sft_ref;  // reference count of the SFT at ES:DI (handle calls)
  uint8_t jft3;      // the shell's JFT entry for handle 3... at entry
};

struct fake_file {
  std::string data;
  uint8_t attr = 0x21;
};

// A machine, a DOS with D: given to the redirector, and the fake redirector.
struct rig_dos {
  machine m;
  std::unique_ptr<dos> d;
  std::unique_ptr<dos_api> api;
  std::vector<seen_call> calls;
  std::map<std::string, fake_file> files{{"D:\\FILE.TXT", {"hello, world", 0x21}},
                                         {"D:\\SUB\\INNER.DAT", {std::string(3000, 'x'), 0x20}},
                                         {"D:\\NUL", {"", 0x20}}};
  std::vector<std::string> dirs{"D:\\", "D:\\SUB"};
  std::map<uint8_t, uint16_t> fail_with;  // AL → error code
  std::string qualify_answer;             // non-empty: 1123h answers with it
  bool drop_ref_on_close = true;

  explicit rig_dos(const kernel_case& k, uint16_t flags = 0xC000, char lastdrive = 'H') {
    m.set_cpu(make_stub_cpu());
    d = std::make_unique<dos>(m, dos_config{k.major, k.minor, lastdrive, k.flavour});
    api = std::make_unique<dos_api>(m, *d);
    uint32_t e = d->cds(3);
    m.write(e, "D:\\", 4);
    m.wr16(e + 0x43, flags);
    uint16_t seg = d->alloc_driver_space(1);
    m.place_gate(
        seg, 0, gate_kind::iret, [this](cpu_regs& r) { return serve(r); }, "fake redirector");
    m.set_vector(0x2F, seg, 0);
  }
  dos& k() { return *d; }
  uint32_t sda(const char* f) { return d->sda_field(f); }
  uint32_t far(uint32_t a) { return m.rd_far(a); }
  std::vector<uint16_t> axes() const {
    std::vector<uint16_t> v;
    for (const auto& c : calls) v.push_back(c.ax);
    return v;
  }
  uint32_t handle_sft(uint16_t h) { return d->sft(m.rd8(lin(d->current_psp(), 0x18) + h)); }

  void put_entry(uint32_t at, const std::string& full, uint8_t attr, uint32_t size) {
    std::string base = full.substr(full.find_last_of('\\') + 1), ext;
    if (size_t dot = base.find('.'); dot != std::string::npos) ext = base.substr(dot + 1), base.erase(dot);
    base.resize(8, ' '), ext.resize(3, ' ');
    for (int i = 0; i < 32; ++i) m.wr8(at + i, 0);
    m.write(at, (base + ext).data(), 11);
    m.wr8(at + 0x0B, attr);
    m.wr16(at + 0x16, 0x6000);
    m.wr16(at + 0x18, 0x2A21);
    m.wr32(at + 0x1C, size);
  }
  // Entries of the search as a list: every file, then SUB.
  std::vector<std::pair<std::string, fake_file>> listing() {
    std::vector<std::pair<std::string, fake_file>> v(files.begin(), files.end());
    v.push_back({"D:\\SUB", {"", 0x10}});
    return v;
  }

  gate_result serve(cpu_regs& r) {
    if (r.ah() != 0x11) return gate_result::ret;
    seen_call c{};
    c.ax = r.ax(), c.es = r.es, c.di = r.di(), c.cx = r.cx(), c.dx = r.dx();
    c.cf_in = m.frame_flags(r) & 1;
    c.stack_word = m.rd16(lin(r.ss, uint16_t(r.sp() + 6)));
    const uint32_t fn1 = sda("fn1");
    c.fn1 = m.read_str(fn1, 128);
    for (int i = 0; i < 12; ++i) c.fn1_head.push_back(m.rd8(fn1 + i));
    c.sda_dta = far(sda("dta")), c.cur_sft = far(sda("cur_sft")), c.cur_cds = far(sda("cur_cds"));
    c.srch_attr = m.rd8(sda("srch_attr")), c.open_mode = m.rd8(sda("open_mode"));
    c.psp = d->current_psp();
    const uint32_t esdi = lin(r.es, r.di());
    c.sft_ref = m.rd16(esdi);
    c.jft3 = m.rd8(lin(d->current_psp(), 0x18 + 3));
    calls.push_back(c);
    auto ok = [&] { m.set_frame_cf(r, false); };
    auto err = [&](uint16_t e) {
      r.set_ax(e);
      m.set_frame_cf(r, true);
    };
    if (auto f = fail_with.find(r.al()); f != fail_with.end()) {
      err(f->second);
      return gate_result::ret;
    }
    const std::string name = c.fn1;
    switch (r.al()) {
      case 0x23:
        if (qualify_answer.empty()) {
          err(1);
        } else {
          m.write(esdi, qualify_answer.c_str(), qualify_answer.size() + 1);
          ok();
        }
        break;
      case 0x16:
      case 0x2E: {
        auto f = files.find(name);
        if (f == files.end()) return err(2), gate_result::ret;
        m.wr16(esdi + 0x05, 0x8040 | 3);
        m.wr32(esdi + 0x11, uint32_t(f->second.data.size()));
        m.wr32(esdi + 0x15, 0);
        m.wr32(esdi + 0x1B, uint32_t(std::distance(files.begin(), f)));  // which file
        if (r.al() == 0x2E) r.set_cx(0x0001);
        ok();
        break;
      }
      case 0x08: {
        auto f = std::next(files.begin(), long(m.rd32(esdi + 0x1B)));
        uint32_t pos = m.rd32(esdi + 0x15);
        uint32_t n =
            std::min<uint32_t>(r.cx(), pos < f->second.data.size() ? uint32_t(f->second.data.size() - pos) : 0);
        m.write(far(sda("dta")), f->second.data.data() + pos, n);
        m.wr32(esdi + 0x15, pos + n);
        r.set_cx(uint16_t(n));
        ok();
        break;
      }
      case 0x06:
        if (drop_ref_on_close && m.rd16(esdi)) m.wr16(esdi, uint16_t(m.rd16(esdi) - 1));
        ok();
        break;
      case 0x21: {
        uint32_t size = m.rd32(esdi + 0x11) + (uint32_t(r.cx()) << 16 | r.dx());
        r.set_ax(uint16_t(size)), r.set_dx(uint16_t(size >> 16));
        ok();
        break;
      }
      case 0x05:
        if (std::find(dirs.begin(), dirs.end(), name) != dirs.end())
          ok();
        else
          err(3);
        break;
      case 0x0F:
        if (files.count(name))
          r.set_ax(files[name].attr), ok();
        else if (std::find(dirs.begin(), dirs.end(), name) != dirs.end())
          r.set_ax(0x10), ok();
        else
          err(2);
        break;
      case 0x0C:
        r.set_ax(0xF801), r.set_bx(1000), r.set_cx(2048), r.set_dx(0);
        ok();
        break;
      case 0xA3:  // FAT32 free space: 0001:2345h sectors of 512 bytes, 0:0100h free
        r.set_ax(0x0001), r.set_bx(0x2345), r.set_cx(0), r.set_dx(0x0100), r.set_si(512);
        ok();
        break;
      case 0x1B:
      case 0x1C: {
        // The search block: byte 0 drive with bit 7, the template, the next
        // index at 0Dh. The found entry follows it in the SDA.
        const uint32_t block = far(sda("dta"));
        uint16_t idx = 0;
        if (r.al() == 0x1B) {
          m.wr8(block, 0x80 | 3);
          for (int i = 1; i < 21; ++i) m.wr8(block + i, '?');
        } else {
          idx = m.rd16(block + 0x0D);
        }
        auto all = listing();
        if (idx >= all.size()) return err(0x12), gate_result::ret;
        put_entry(sda("found"), all[idx].first, all[idx].second.attr, uint32_t(all[idx].second.data.size()));
        m.wr16(block + 0x0D, uint16_t(idx + 1));
        ok();
        break;
      }
      default:
        ok();
        break;
    }
    return gate_result::ret;
  }
};

class DosApi : public ::testing::TestWithParam<kernel_case> {};
std::string case_name(const ::testing::TestParamInfo<kernel_case>& i) { return i.param.name; }
#define ALL_KERNELS(fixture) \
  INSTANTIATE_TEST_SUITE_P(Kernels, fixture, ::testing::Values(msdos622, msdos330, freedos, msdos710), case_name)

// ---------------------------------------------------------------- names

// DOS's own qualification when the redirector declines 1123h, against a CDS
// "D:\" with backslash offset 2, at the root and in SUB; device names never
// reach the redirector; bad drives are error 15 (FreeDOS: 3).
TEST_P(DosApi, QualifiesByItsOwnRules) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  const struct {
    const char* cwd;
    const char* name;
    const char* want;  // empty: an error
    uint16_t error;
    bool redirector;  // the redirector was asked
  } cases[] = {
      {"D:\\", "D:", "D:\\", 0, true},
      {"D:\\SUB", "D:", "D:\\SUB", 0, true},
      {"D:\\", "D:FILE", "D:\\FILE", 0, true},
      {"D:\\SUB", "D:FILE", "D:\\SUB\\FILE", 0, true},
      {"D:\\", "d:longfilename.text", "D:\\LONGFILE.TEX", 0, true},
      {"D:\\", "D:*.*", "D:\\????????.???", 0, true},
      {"D:\\", "D:*.TXT", "D:\\????????.TXT", 0, true},
      {"D:\\SUB", "D:..\\FILE", "D:\\FILE", 0, true},
      {"D:\\SUB", "D:\\SUB\\.\\A.B", "D:\\SUB\\A.B", 0, true},
      {"D:\\", "D:/sub/x.", "D:\\SUB\\X", 0, true},
      {"D:\\", "D:\\SUB\\", "D:\\SUB\\", 0, true},
      {"D:\\", "D:\\A*B.T*X", "D:\\A???????.T??", 0, true},
      {"D:\\", "D:\\..", "", 3, true},
      {"D:\\SUB", "D:..\\..", "", 3, true},
      {"D:\\", "D:\\S?B\\FILE", "", 3, true},
      {"D:\\", "D:\\A<B", "", 2, true},
      // FreeDOS asks the redirector before it looks for a device's name (seen
      // on the real kernel); MS-DOS never hands a device to it.
      {"D:\\", "D:NUL", "D:/NUL", 0, fd},
      {"D:\\", "D:\\DEV\\NUL", "D:/NUL", 0, fd},
      {"D:\\", "D:\\NUL", "D:\\NUL", 0, true},
      {"D:\\", "H:FILE", "", 15, false},
      {"D:\\", "I:FILE", "", 15, false},
      {"D:\\", "1:FILE", "", 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " + " + c.name);
    rig_dos x(GetParam());
    x.m.write(x.k().cds(3), c.cwd, strlen(c.cwd) + 1);
    auto t = x.api->truename(c.name);
    if (c.want[0]) {
      ASSERT_TRUE(t.ok) << t.error;
      EXPECT_EQ(t.value, c.want);
    } else {
      EXPECT_FALSE(t.ok);
      EXPECT_EQ(t.error, fd && c.error == 15 ? 3 : c.error);
    }
    EXPECT_EQ(x.axes(), c.redirector ? std::vector<uint16_t>{0x1123} : std::vector<uint16_t>{});
    if (c.redirector) {
      EXPECT_EQ(x.calls[0].cur_cds, x.k().cds(3)) << "SDA current CDS";
    }
  }
}

// 1123h gets the caller's string as given and the first filename buffer,
// which MS-DOS leaves holding the previous request's name and FreeDOS clears
// first; an answer with CF clear is the qualified name (FreeDOS: if not
// empty). Names of the form \\server\... never reach FreeDOS's 1123h.
TEST_P(DosApi, NameQualificationCall) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  rig_dos x(GetParam());
  ASSERT_TRUE(x.api->truename("D:firstnam.ext").ok);  // longer than 12 bytes
  ASSERT_TRUE(x.api->truename("d:Second.Txt").ok);
  ASSERT_EQ(x.calls.size(), 2u);
  const seen_call& c = x.calls[1];
  EXPECT_EQ(lin(c.es, c.di), x.sda("fn1"));
  if (fd) {
    EXPECT_EQ(c.fn1_head, std::vector<uint8_t>(12, 0));
  } else {
    EXPECT_EQ(c.fn1, "D:\\FIRSTNAM.EXT") << "the previous request's name";
  }
  EXPECT_EQ(x.m.read_str(x.sda("fn1")), "D:\\SECOND.TXT");

  x.qualify_answer = "D:\\FROM\\REDIR";
  auto t = x.api->truename("D:whatever");
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.value, "D:\\FROM\\REDIR");

  x.calls.clear();
  x.qualify_answer.clear();
  auto u = x.api->truename("\\\\SERVER\\SHARE");
  EXPECT_FALSE(u.ok);
  EXPECT_EQ(u.error, 3);
  EXPECT_EQ(x.calls.size(), fd ? 0u : 1u);
}

// The DS:SI of 1123h is the caller's own string, unchanged.
TEST(DosApiNames, QualificationSeesTheCallersString) {
  rig_dos x(msdos622);
  std::string seen;
  x.qualify_answer = "D:\\X";
  x.m.place_gate(
      0x6F0, 0, gate_kind::iret,
      [&](cpu_regs& r) {
        seen = x.m.read_str(lin(r.ds, r.si()));
        return x.serve(r);
      },
      "spy");
  x.m.set_vector(0x2F, 0x6F0, 0);
  x.api->truename("d:some/Mixed.name");
  EXPECT_EQ(seen, "d:some/Mixed.name");
}

// The network bit alone: MS-DOS wants the physical bit too, FreeDOS not.
TEST(DosApiNames, NetworkBitAlone) {
  for (auto k : {msdos622, freedos}) {
    SCOPED_TRACE(k.name);
    rig_dos x(k, 0x8000);
    auto t = x.api->truename("D:FILE");
    EXPECT_EQ(t.ok, k.flavour == kernel_flavour::freedos);
    if (!t.ok) {
      EXPECT_EQ(t.error, 15);
    }
    rig_dos y(k, 0xC080);
    EXPECT_TRUE(y.api->truename("D:FILE").ok) << "bit 7 changes nothing";
  }
}

// ---------------------------------------------------------------- open

// 3Dh: SFT and handle first, then 1123h, then 1116h with ES:DI = the SFT =
// the SDA's current SFT, the open mode on the stack and in the SDA, and the
// entry marked busy (MS-DOS, the rest left from its last use) or cleared
// with count 0 (FreeDOS). After success the count is 1.
TEST_P(DosApi, OpenHandsTheSftToTheRedirector) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  for (bool carry : {false, true}) {
    SCOPED_TRACE(carry ? "CF set on entry" : "CF clear on entry");
    rig_dos x(GetParam());
    x.api->carry_in = carry;
    const uint32_t e = x.k().sft(1);
    x.m.wr32(e + 0x11, 0xDEADBEEF);  // left over from a last use
    auto h = x.api->open("D:\\FILE.TXT", 0x42);
    ASSERT_TRUE(h.ok) << h.error;
    EXPECT_EQ(h.value, 3);
    ASSERT_EQ(x.axes(), (std::vector<uint16_t>{0x1123, 0x1116}));
    const seen_call& c = x.calls[1];
    EXPECT_EQ(lin(c.es, c.di), e);
    EXPECT_EQ(c.cur_sft, e);
    EXPECT_EQ(c.stack_word, 0x42);
    EXPECT_EQ(c.open_mode, 0x42);
    EXPECT_EQ(c.fn1, "D:\\FILE.TXT");
    EXPECT_EQ(c.sft_ref, fd ? 0 : 0xFFFF);
    EXPECT_EQ(c.cf_in, fd || carry) << "MS-DOS passes the caller's CF, FreeDOS sets it";
    EXPECT_EQ(x.calls[0].cf_in, fd || carry);
    EXPECT_EQ(x.m.rd16(e + 0x00), 1);
    EXPECT_EQ(x.m.rd16(e + 0x02), 0x42);
    EXPECT_EQ(x.m.rd16(e + 0x31), x.k().shell_psp());
    EXPECT_EQ(x.m.rd32(e + 0x11), 12u) << "the redirector set the size";
    EXPECT_EQ(x.k().redir_log.size(), 2u);
    EXPECT_EQ(x.k().redir_log[1].ax_in, 0x1116);
    EXPECT_FALSE(x.k().redir_log[1].cf_out);
  }
  // What FreeDOS clears and MS-DOS leaves: seen by the redirector.
  rig_dos y(GetParam());
  y.m.wr32(y.k().sft(1) + 0x0D, 0x12345678);
  uint32_t at_call = 0;
  y.fail_with[0x16] = 2;
  y.m.place_gate(
      0x6F0, 0, gate_kind::iret,
      [&](cpu_regs& r) {
        if (r.ax() == 0x1116) at_call = y.m.rd32(lin(r.es, r.di()) + 0x0D);
        return y.serve(r);
      },
      "spy");
  y.m.set_vector(0x2F, 0x6F0, 0);
  y.api->open("D:\\FILE.TXT");
  EXPECT_EQ(at_call, fd ? 0u : 0x12345678u);
}

// A failed open frees the handle and the SFT entry; wildcards and bad modes
// fail before the redirector opens anything (wildcards: 2, FreeDOS 3).
TEST_P(DosApi, FailedOpenFreesTheHandle) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  rig_dos x(GetParam());
  const uint32_t jft = lin(x.k().shell_psp(), 0x18);
  auto h = x.api->open("D:\\MISSING.TXT");
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.error, 2);
  EXPECT_EQ(x.axes(), (std::vector<uint16_t>{0x1123, 0x1116}));
  EXPECT_EQ(x.calls[1].jft3, 1) << "the handle was taken during the call";
  EXPECT_EQ(x.m.rd8(jft + 3), 0xFF);
  EXPECT_EQ(x.m.rd16(x.k().sft(1)), 0);

  x.calls.clear();
  EXPECT_EQ(x.api->open("D:\\*.TXT").error, fd ? 3 : 2);
  EXPECT_EQ(x.axes(), (std::vector<uint16_t>{0x1123}));
  x.calls.clear();
  EXPECT_EQ(x.api->open("D:\\FILE.TXT", 3).error, 12);
  EXPECT_TRUE(x.calls.empty());
  EXPECT_EQ(x.m.rd8(jft + 3), 0xFF);
  EXPECT_TRUE(x.api->open("D:\\FILE.TXT").ok) << "the freed handle is taken again";
  EXPECT_EQ(x.m.rd8(jft + 3), 1);
}

// 6C00h: the SDA's extended-open fields, then 112Eh; the redirector's CX
// reaches the caller under FreeDOS only. MS-DOS 3.30 has no 6Ch.
TEST_P(DosApi, ExtendedOpen) {
  rig_dos x(GetParam());
  auto h = x.api->ext_open("D:\\FILE.TXT", 0x0040, 0x0001, 0x0027);
  if (GetParam().major < 4 && GetParam().flavour == kernel_flavour::msdos) {
    EXPECT_TRUE(x.calls.empty());
    return;
  }
  ASSERT_TRUE(h.ok) << h.error;
  ASSERT_EQ(x.axes(), (std::vector<uint16_t>{0x1123, 0x112E}));
  EXPECT_EQ(x.m.rd16(x.sda("ext_action")), 0x0001);
  EXPECT_EQ(x.m.rd16(x.sda("ext_attr")), 0x0027);
  EXPECT_EQ(x.m.rd16(x.sda("ext_mode")), 0x0040);
  EXPECT_EQ(x.calls[1].open_mode, 0x40);
  EXPECT_EQ(h.value.action, GetParam().flavour == kernel_flavour::freedos ? 1 : 0x0027);
  EXPECT_EQ(x.m.rd16(x.handle_sft(h.value.handle)), 1);
}

// ---------------------------------------------------------------- errors

// MS-DOS maps a code a function does not list into its last listed code and
// keeps the original for 59h; FreeDOS hands codes on as they came.
TEST_P(DosApi, ErrorRemapping) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  const struct {
    const char* what;
    uint8_t fn;
    uint16_t code, msdos;
  } cases[] = {
      {"open", 0x16, 0x57, 5},
      {"open, listed", 0x16, 0x1A, 0x1A},
      {"chdir", 0x05, 5, 3},
      {"close", 0x06, 5, 6},
      {"read", 0x08, 0x1F, 5},
      {"seek from end", 0x21, 0x1F, 1},
      {"get attributes", 0x0F, 0x12, 5},
      {"find first", 0x1B, 5, 0x12},
      {"find next", 0x1C, 2, 0x12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig_dos x(GetParam());
    auto h = x.api->open("D:\\FILE.TXT", 0x40);
    ASSERT_TRUE(h.ok);
    x.fail_with[c.fn] = c.code;
    dos_result r;
    switch (c.fn) {
      case 0x16:
        r = x.api->open("D:\\FILE.TXT");
        break;
      case 0x05:
        r = x.api->chdir("D:\\SUB");
        break;
      case 0x06:
        r = x.api->close(h.value);
        break;
      case 0x08:
        r = x.api->read(h.value, 4);
        break;
      case 0x21:
        r = x.api->seek(h.value, 2, 0);
        break;
      case 0x0F:
        r = x.api->getattr("D:\\FILE.TXT");
        break;
      case 0x1B:
        r = x.api->find_first("D:\\*.*");
        break;
      case 0x1C:
        x.fail_with.clear();
        ASSERT_TRUE(x.api->find_first("D:\\*.*").ok);
        x.fail_with[c.fn] = c.code;
        r = x.api->find_next();
        break;
    }
    if (fd && c.fn == 0x21) {  // FreeDOS ignores the CF of 1121h (SeekFromEndSharingRule)
      EXPECT_TRUE(r.ok);
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, fd ? c.code : c.msdos);
    EXPECT_EQ(x.api->last_error().code, c.code) << "59h keeps the original";
  }
}

// ---------------------------------------------------------------- read, seek

// 3Fh: the SDA's DTA is the caller's buffer normalised, the count is clipped
// so it cannot wrap the caller's segment, the redirector's CX becomes AX;
// MS-DOS returns at once for a count of 0. The DTA is the caller's again
// afterwards.
TEST_P(DosApi, ReadPassesANormalisedBuffer) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  rig_dos x(GetParam());
  auto h = x.api->open("D:\\SUB\\INNER.DAT");
  ASSERT_TRUE(h.ok);
  const uint32_t dta_before = x.m.rd32(x.sda("dta"));
  const struct {
    uint16_t seg, off, count;
    uint16_t want_cx;
    uint32_t want_dta;  // seg:off as a far pointer
  } cases[] = {
      {0x2000, 0x0123, 0x0010, 0x0010, 0x20120003},
      {0x2000, 0xFFF0, 0x0100, 0x0010, 0x2FFF0000},
      {0x1FFF, 0xFFFF, 0x0002, 0x0001, 0x2FFE000F},
      {0x3000, 0x0000, 0xFFFF, 0xFFFF, 0x30000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off);
    x.calls.clear();
    x.api->seek(h.value, 0, 0);
    auto r = x.api->read_far(h.value, c.seg, c.off, c.count);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(x.axes(), (std::vector<uint16_t>{0x1108}));
    const seen_call& s = x.calls[0];
    EXPECT_EQ(s.cx, c.want_cx);
    EXPECT_EQ(x.m.rd32(x.sda("dta")), dta_before) << "the caller's DTA again";
    EXPECT_EQ(s.sda_dta, lin(uint16_t(c.want_dta >> 16), uint16_t(c.want_dta)));
    EXPECT_EQ(s.cur_sft, lin(s.es, s.di));
    EXPECT_EQ(r.value, std::min<uint16_t>(c.want_cx, 3000));
    EXPECT_EQ(x.m.rd8(lin(c.seg, c.off)), 'x');
  }
  x.calls.clear();
  auto z = x.api->read_far(h.value, 0x2000, 0, 0);
  EXPECT_TRUE(z.ok);
  EXPECT_EQ(z.value, 0);
  EXPECT_EQ(x.calls.size(), fd ? 1u : 0u);
  // Whole contents through the client.
  x.api->seek(h.value, 0, 0);
  auto all = x.api->read(h.value, 5000);
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.value.size(), 3000u);
}

// 4200h and 4201h DOS does itself; 4202h goes to 1121h only for a remote,
// non-FCB open with sharing 30h or 40h (FreeDOS: any sharing but 0, and its
// CF is ignored).
TEST_P(DosApi, SeekFromEndSharingRule) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  const struct {
    uint8_t mode;
    bool msdos_calls, freedos_calls;
  } cases[] = {{0x00, false, false}, {0x10, false, true}, {0x20, false, true}, {0x30, true, true}, {0x40, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    rig_dos x(GetParam());
    auto h = x.api->open("D:\\FILE.TXT", c.mode);
    ASSERT_TRUE(h.ok);
    x.calls.clear();
    x.m.wr32(x.handle_sft(h.value) + 0x11, 100);  // DOS's own idea of the size
    auto a = x.api->seek(h.value, 0, 7);
    auto b = x.api->seek(h.value, 1, -2);
    EXPECT_EQ(a.value, 7u);
    EXPECT_EQ(b.value, 5u);
    EXPECT_EQ(x.m.rd32(x.handle_sft(h.value) + 0x15), 5u);
    auto e = x.api->seek(h.value, 2, -10);
    ASSERT_TRUE(e.ok);
    const bool calls = fd ? c.freedos_calls : c.msdos_calls;
    EXPECT_EQ(x.axes(), calls ? std::vector<uint16_t>{0x1121} : std::vector<uint16_t>{});
    EXPECT_EQ(e.value, 90u) << "size + offset either way";
    if (calls) {
      EXPECT_EQ(x.calls[0].cx, 0xFFFF);
      EXPECT_EQ(x.calls[0].dx, 0xFFF6);
      EXPECT_EQ(lin(x.calls[0].es, x.calls[0].di), x.handle_sft(h.value));
    }
    EXPECT_EQ(x.m.rd32(x.handle_sft(h.value) + 0x15), 90u);
  }
  // An FCB open never goes to 1121h; FreeDOS ignores the CF of 1121h.
  rig_dos x(GetParam());
  auto h = x.api->open("D:\\FILE.TXT", 0x40);
  x.m.wr16(x.handle_sft(h.value) + 0x02, 0x8040);
  x.calls.clear();
  x.api->seek(h.value, 2, 0);
  EXPECT_TRUE(x.calls.empty());
  x.m.wr16(x.handle_sft(h.value) + 0x02, 0x0040);
  x.fail_with[0x21] = 5;
  auto f = x.api->seek(h.value, 2, 0);
  EXPECT_EQ(f.ok, fd);
  if (fd) {
    EXPECT_EQ(f.value, 5u) << "DX:AX as the redirector left them";
  }
}

// ---------------------------------------------------------------- close, dup, exit

// 3Eh frees the handle before 1106h and leaves the count to the redirector;
// an error is reported but the handle stays closed.
TEST_P(DosApi, CloseFreesTheHandleFirst) {
  rig_dos x(GetParam());
  const uint32_t jft = lin(x.k().shell_psp(), 0x18);
  auto h = x.api->open("D:\\FILE.TXT");
  const uint32_t e = x.handle_sft(h.value);
  x.calls.clear();
  EXPECT_TRUE(x.api->close(h.value).ok);
  ASSERT_EQ(x.axes(), (std::vector<uint16_t>{0x1106}));
  EXPECT_EQ(x.calls[0].jft3, 0xFF);
  EXPECT_EQ(x.calls[0].sft_ref, 1) << "DOS does not drop the reference";
  EXPECT_EQ(lin(x.calls[0].es, x.calls[0].di), e);
  EXPECT_EQ(x.calls[0].cur_sft, e);
  EXPECT_EQ(x.m.rd16(e), 0);
  EXPECT_EQ(x.api->close(h.value).error, 6);

  x.drop_ref_on_close = false;
  auto g = x.api->open("D:\\FILE.TXT");
  x.fail_with[0x06] = 0x1F;
  auto r = x.api->close(g.value);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(x.m.rd8(jft + 3), 0xFF) << "closed anyway";
  EXPECT_EQ(x.m.rd16(x.k().sft(1)), 1) << "the count is the redirector's business";
}

// 45h and 46h add references themselves; each close goes to 1106h.
TEST_P(DosApi, DupCountsReferences) {
  rig_dos x(GetParam());
  auto h = x.api->open("D:\\FILE.TXT");
  const uint32_t e = x.handle_sft(h.value);
  auto d = x.api->dup(h.value);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.value, 4);
  EXPECT_EQ(x.m.rd16(e), 2);
  EXPECT_TRUE(x.api->dup2(h.value, 10).ok);
  EXPECT_EQ(x.m.rd16(e), 3);
  EXPECT_EQ(x.handle_sft(10), e);
  auto other = x.api->open("D:\\SUB\\INNER.DAT");
  x.calls.clear();
  EXPECT_TRUE(x.api->dup2(h.value, other.value).ok) << "closes what the target had";
  EXPECT_EQ(x.axes(), (std::vector<uint16_t>{0x1106}));
  EXPECT_EQ(x.m.rd16(e), 4);
  EXPECT_EQ(x.api->dup(40).error, 6);
  EXPECT_EQ(x.api->dup2(h.value, 20).error, 6);
  x.calls.clear();
  for (uint16_t k : {h.value, d.value, uint16_t(10), other.value}) EXPECT_TRUE(x.api->close(k).ok);
  EXPECT_EQ(x.axes(), std::vector<uint16_t>(4, 0x1106));
  EXPECT_EQ(x.m.rd16(e), 0);
}

// A process's end: 1122h with the SDA's PSP the ending process, each open
// handle closed with 1106h, and 111Dh (FreeDOS: 111Dh before the handles).
TEST_P(DosApi, ExitClosesHandlesInTheFlavoursOrder) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  rig_dos x(GetParam());
  const uint16_t child = x.api->start_child();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(x.api->open("D:\\FILE.TXT").ok);
  ASSERT_TRUE(x.api->open("D:\\SUB\\INNER.DAT").ok);
  x.calls.clear();
  x.api->end_child(3);
  EXPECT_EQ(x.axes(), fd ? (std::vector<uint16_t>{0x1122, 0x111D, 0x1106, 0x1106})
                         : (std::vector<uint16_t>{0x1122, 0x1106, 0x1106, 0x111D}));
  for (const auto& c : x.calls) EXPECT_EQ(c.psp, child) << std::hex << c.ax;
  EXPECT_EQ(x.k().current_psp(), x.k().shell_psp());
  EXPECT_EQ(x.k().last_end().code, 3);
  EXPECT_EQ(x.m.rd16(x.k().sft(1)), 0);
  EXPECT_EQ(x.m.rd16(x.k().sft(2)), 0);
  EXPECT_EQ(x.m.rd16(x.k().sft(0)), 3) << "inherited CON handles given back";
}

// ---------------------------------------------------------------- searches

// 4Eh: SDA search attribute, the SDA's own search block as DTA, ES:DI = the
// CDS, 111Bh; DOS copies the 21 bytes and builds the caller's result. 4Fh
// copies the caller's block back into the SDA for 111Ch.
TEST_P(DosApi, FindFirstAndNextCopyTheDta) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  rig_dos x(GetParam());
  const uint32_t block = x.sda("search");
  for (int i = 0; i < 21; ++i) x.m.wr8(block + i, 0xEE);
  uint32_t block_at_call = 0;
  x.m.place_gate(
      0x6F0, 0, gate_kind::iret,
      [&](cpu_regs& r) {
        if (r.ax() == 0x111B) block_at_call = x.m.rd32(block + 4);
        return x.serve(r);
      },
      "spy");
  x.m.set_vector(0x2F, 0x6F0, 0);
  x.api->set_dta(x.k().caller_seg(), 0x3000);
  auto f = x.api->find_first("D:\\*.*", 0x16);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_EQ(x.axes(), (std::vector<uint16_t>{0x1123, 0x111B}));
  const seen_call& c = x.calls[1];
  EXPECT_EQ(c.srch_attr, 0x16);
  EXPECT_EQ(c.sda_dta, block);
  EXPECT_EQ(lin(c.es, c.di), x.k().cds(3));
  EXPECT_EQ(c.fn1, "D:\\????????.???");
  EXPECT_EQ(block_at_call, fd ? 0u : 0xEEEEEEEEu) << "FreeDOS clears the block first";
  EXPECT_EQ(x.m.rd_far(x.sda("dta")), lin(x.k().caller_seg(), 0x3000)) << "the caller's DTA again";
  EXPECT_EQ(f.value.name, "FILE.TXT");
  EXPECT_EQ(f.value.attr, 0x21);
  EXPECT_EQ(f.value.size, 12u);
  EXPECT_EQ(f.value.time, 0x6000);
  EXPECT_EQ(f.value.date, 0x2A21);
  EXPECT_EQ(f.value.dta[0], 0x83);
  EXPECT_EQ(x.m.rd8(lin(x.k().caller_seg(), 0x3000 + 0x1E + 8)), 0) << "ASCIZ";

  // The caller's block is what 111Ch works on.
  x.m.wr16(lin(x.k().caller_seg(), 0x3000 + 0x0D), 3);  // skip two entries
  x.calls.clear();
  auto n = x.api->find_next();
  ASSERT_TRUE(n.ok);
  ASSERT_EQ(x.axes(), (std::vector<uint16_t>{0x111C}));
  EXPECT_EQ(lin(x.calls[0].es, x.calls[0].di), block);
  EXPECT_EQ(x.calls[0].sda_dta, block);
  EXPECT_EQ(n.value.name, "SUB");
  EXPECT_EQ(n.value.attr, 0x10);
  EXPECT_EQ(x.m.rd16(lin(x.k().caller_seg(), 0x3000 + 0x0D)), 4) << "the block copied back";
  EXPECT_EQ(x.api->find_next().error, 0x12);

  // Everything, as DIR lists it.
  auto all = x.api->list("D:*.*");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].name, "NUL");
  EXPECT_EQ(all[3].name, "SUB");
}

// FreeDOS answers find next after a label search itself; MS-DOS asks.
TEST_P(DosApi, FindNextAfterALabelSearch) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  rig_dos x(GetParam());
  ASSERT_TRUE(x.api->find_first("D:*.*", 0x08).ok);
  x.calls.clear();
  auto n = x.api->find_next();
  EXPECT_EQ(n.ok, !fd);
  EXPECT_EQ(x.calls.size(), fd ? 0u : 1u);
  // A block without bit 7 is a local search: nothing more, no call.
  x.m.wr8(x.api->dta(), 0x03);
  x.calls.clear();
  EXPECT_EQ(x.api->find_next().error, 0x12);
  EXPECT_TRUE(x.calls.empty());
}

// 11h / 12h: the FCB's name qualified, search attribute from an extended FCB
// (0 for a normal one), the entry in the caller's DTA behind the drive byte.
TEST_P(DosApi, FcbFind) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended FCB" : "normal FCB");
    rig_dos x(GetParam());
    x.api->set_dta(x.k().caller_seg(), 0x3000);
    auto f = extended ? x.api->fcb_find_first(4, dos_api::fcb_name("*.*"), 0x10)
                      : x.api->fcb_find_first(4, dos_api::fcb_name("*.*"));
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(x.axes(), (std::vector<uint16_t>{0x1123, 0x111B}));
    EXPECT_EQ(x.calls[1].fn1, "D:\\????????.???");
    EXPECT_EQ(x.calls[1].srch_attr, extended ? 0x10 : 0);
    EXPECT_EQ(x.calls[1].sda_dta, x.sda("search"));
    EXPECT_EQ(f.value.drive, 4);
    EXPECT_EQ(f.value.name, "FILE    TXT");
    EXPECT_EQ(f.value.size, 12u);
    EXPECT_EQ(f.value.dta.size(), extended ? 40u : 33u);
    if (extended) {
      EXPECT_EQ(f.value.dta[0], 0xFF);
      EXPECT_EQ(f.value.dta[6], 0x21);
    }
    auto n = x.api->fcb_find_next();
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(x.calls.back().ax, 0x111C);
    EXPECT_EQ(n.value.name, "NUL        ");
    x.api->fcb_find_next();
    x.api->fcb_find_next();
    EXPECT_FALSE(x.api->fcb_find_next().ok);
  }
}

// ---------------------------------------------------------------- path calls

// 3Bh: ES:DI = the CDS (FreeDOS 0000:0000), 1105h; on success DOS copies the
// name into the CDS path; wildcards and long names give 3.
TEST_P(DosApi, Chdir) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  rig_dos x(GetParam());
  ASSERT_TRUE(x.api->chdir("D:\\sub").ok);
  ASSERT_EQ(x.axes(), (std::vector<uint16_t>{0x1123, 0x1105}));
  EXPECT_EQ(lin(x.calls[1].es, x.calls[1].di), fd ? 0u : x.k().cds(3));
  EXPECT_EQ(x.m.read_str(x.k().cds(3)), "D:\\SUB");
  EXPECT_EQ(x.api->getcwd(4).value, "SUB");
  EXPECT_EQ(x.api->truename("D:INNER.DAT").value, "D:\\SUB\\INNER.DAT");
  EXPECT_TRUE(x.api->chdir("D:..").ok);
  EXPECT_EQ(x.m.read_str(x.k().cds(3)), "D:\\");
  EXPECT_EQ(x.api->getcwd(4).value, "");

  x.calls.clear();
  EXPECT_EQ(x.api->chdir("D:\\S*").error, 3);
  EXPECT_EQ(x.axes(), (std::vector<uint16_t>{0x1123}));
  EXPECT_EQ(x.api->chdir("D:\\NOPE").error, 3);
  std::string deep = "D:";
  for (int i = 0; i < 8; ++i) deep += "\\ABCDEFGH";  // 74 characters
  x.dirs.push_back(deep);
  EXPECT_EQ(x.api->chdir(deep).error, 3);
  EXPECT_EQ(x.m.read_str(x.k().cds(3)), "D:\\") << "unchanged";
  EXPECT_EQ(x.api->getcwd(9).error, 15);
}

// 4300h: search attribute 16h, 110Fh, AX into CX; FreeDOS answers the root
// itself.
TEST_P(DosApi, GetAttributes) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  rig_dos x(GetParam());
  auto a = x.api->getattr("D:\\FILE.TXT");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, 0x21);
  ASSERT_EQ(x.axes(), (std::vector<uint16_t>{0x1123, 0x110F}));
  EXPECT_EQ(x.calls[1].srch_attr, 0x16);
  EXPECT_EQ(lin(x.calls[1].es, x.calls[1].di), fd ? 0u : x.k().cds(3));
  x.calls.clear();
  auto root = x.api->getattr("D:\\");
  EXPECT_TRUE(root.ok);
  EXPECT_EQ(root.value, 0x10);
  EXPECT_EQ(x.axes(), fd ? std::vector<uint16_t>{0x1123} : (std::vector<uint16_t>{0x1123, 0x110F}));
  EXPECT_EQ(x.api->getattr("D:\\*.TXT").error, 3);
}

// 36h: 110Ch without 1123h, ES:DI = the CDS; AH zeroed, BX and DX swapped.
TEST_P(DosApi, DiskFree) {
  rig_dos x(GetParam());
  disk_space s = x.api->disk_free(4);
  EXPECT_EQ(x.axes(), (std::vector<uint16_t>{0x110C}));
  EXPECT_EQ(lin(x.calls[0].es, x.calls[0].di), x.k().cds(3));
  EXPECT_EQ(s.ax, 0x0001);
  EXPECT_EQ(s.bx, 0) << "free clusters";
  EXPECT_EQ(s.cx, 2048);
  EXPECT_EQ(s.dx, 1000) << "total clusters";
  x.fail_with[0x0C] = 0x15;
  EXPECT_EQ(x.api->disk_free(4).ax, 0xFFFF);
  EXPECT_FALSE(x.api->disk_free(9).valid());
  EXPECT_FALSE(x.api->disk_free(3).valid()) << "C: has no file system in the rig";
}

// Drive and DTA calls, disk reset and commit.
TEST_P(DosApi, DriveDtaResetCommit) {
  rig_dos x(GetParam());
  EXPECT_EQ(x.api->current_drive(), 2);
  EXPECT_EQ(x.api->set_drive(3), 8) << "the number of drives";
  EXPECT_EQ(x.api->current_drive(), 3);
  EXPECT_EQ(x.api->set_drive(5), 8);
  EXPECT_EQ(x.api->current_drive(), 3) << "F: has no CDS flags";
  EXPECT_EQ(x.api->truename("FILE").value, "D:\\FILE") << "relative to the current drive";
  x.api->set_dta(0x2345, 0x0067);
  EXPECT_EQ(x.api->dta(), lin(0x2345, 0x0067));
  x.calls.clear();
  x.api->disk_reset();
  EXPECT_EQ(x.axes(), (std::vector<uint16_t>{0x1120}));
  auto h = x.api->open("D:\\FILE.TXT");
  x.calls.clear();
  EXPECT_TRUE(x.api->commit(h.value).ok);
  EXPECT_TRUE(x.calls.empty()) << "not written since opened";
  x.m.wr16(x.handle_sft(h.value) + 5, 0x8003);
  EXPECT_TRUE(x.api->commit(h.value).ok);
  EXPECT_EQ(x.axes(), (std::vector<uint16_t>{0x1107}));
}

// Local drives have no file system: DOS's errors, no redirector call; a
// local file named by add_local_file still opens. FreeDOS answers a name on
// an invalid drive with 3 in every path call, and an open of a wildcard too.
TEST_P(DosApi, LocalDrivesAnswerWithoutTheRedirector) {
  const bool fd = GetParam().flavour == kernel_flavour::freedos;
  rig_dos x(GetParam());
  x.k().add_local_file("C:\\HERE.DAT");
  EXPECT_EQ(x.api->open("C:\\NOPE.DAT").error, 2);
  EXPECT_EQ(x.api->open("C:\\*.DAT").error, fd ? 3 : 2);
  EXPECT_EQ(x.api->chdir("C:\\DOS").error, 3);
  EXPECT_EQ(x.api->getattr("C:\\NOPE.DAT").error, 2);
  EXPECT_EQ(x.api->find_first("C:\\*.*").error, 2);
  EXPECT_EQ(x.api->open("G:\\X").error, fd ? 3 : 15);
  if (fd) {  // as the FreeDOS kernel answers them
    EXPECT_EQ(x.api->chdir("G:\\X").error, 3);
    EXPECT_EQ(x.api->getattr("G:\\X").error, 3);
    EXPECT_EQ(x.api->find_first("G:\\*.*").error, 3);
  }
  EXPECT_EQ(x.api->truename("c:\\dos\\..\\x.y").value, "C:\\X.Y");
  auto h = x.api->open("C:\\HERE.DAT");
  ASSERT_TRUE(h.ok);
  EXPECT_TRUE(x.api->read(h.value, 10).value.empty());
  EXPECT_TRUE(x.api->close(h.value).ok);
  EXPECT_TRUE(x.calls.empty());
}

// The records each layout gives: the DOS 3 SDA offsets and 81-byte CDS
// entries under MS-DOS 3.30, the DOS 4 ones otherwise; the redirector sees
// them at their places.
TEST_P(DosApi, RecordsOfTheLayout) {
  rig_dos x(GetParam());
  const bool dos3 = GetParam().major < 4 && GetParam().flavour == kernel_flavour::msdos;
  EXPECT_EQ(x.k().cds_size(), dos3 ? 81 : 88);
  EXPECT_EQ(x.k().cds(3), lin(0x01B0, 0) + 3u * (dos3 ? 81 : 88));
  EXPECT_EQ(x.sda("fn1") - x.k().sda(), dos3 ? 0x92u : 0x9Eu);
  ASSERT_TRUE(x.api->find_first("D:*.TXT").ok);
  EXPECT_EQ(x.calls[1].sda_dta - x.k().sda(), dos3 ? 0x192u : 0x19Eu);
  EXPECT_EQ(x.m.read_str(x.k().sda() + (dos3 ? 0x92 : 0x9E)), "D:\\????????.TXT");
  EXPECT_EQ(x.m.rd8(x.k().sda() + (dos3 ? 0x1A7 : 0x1B3)), 'F') << "the found entry";
  auto h = x.api->open("D:\\FILE.TXT");
  EXPECT_EQ(x.calls.back().cur_sft, x.k().sft(1));
  EXPECT_EQ(x.k().sft(2) - x.k().sft(1), dos3 ? 0x35u : 0x3Bu);
  EXPECT_EQ(x.m.rd8(x.k().sda() + (dos3 ? 0x23B : 0x24E)), 0) << "open mode";
  (void)h;
}

ALL_KERNELS(DosApi);

// ---------------------------------------------------------------- DOS 7

// 7303h (FAT32 free space of "D:\\" into a 2Ch-byte buffer): a FAT32 kernel
// asks 11A3h with ES:DI = the CDS, FreeDOS with CF set; an answer gives the
// structure in sectors of SI bytes, a failure falls back to 110Ch. FreeDOS's
// FAT16 kernel and MS-DOS 7.00 have no such call; a short buffer is 18h.
TEST(DosApiDos7, FreeSpaceOfAFat32Kernel) {
  const kernel_case fat32_freedos{"FreeDOS 7.10", 7, 10, kernel_flavour::freedos};
  const kernel_case fat16_freedos{"FreeDOS 6.22", 6, 22, kernel_flavour::freedos};
  const kernel_case msdos710{"MS-DOS 7.10", 7, 10, kernel_flavour::msdos};
  struct free_case {
    const kernel_case& k;
    bool a3_fails;
    uint16_t cx;
    uint16_t error;  // 0: the structure below
    std::vector<uint16_t> calls;
    std::vector<uint32_t> fields;  // spc, bps, free, total, free and total sectors, free and total units
  } cases[] = {
      {fat32_freedos, false, 0x2C, 0, {0x11A3}, {1, 512, 0x100, 0x12345, 0x100, 0x12345, 0x100, 0x12345}},
      {fat32_freedos, true, 0x2C, 0, {0x11A3, 0x110C}, {1, 2048, 0, 1000, 0, 1000, 0, 1000}},
      {msdos710, true, 0x2C, 0, {0x11A3, 0x110C}, {1, 2048, 0, 1000, 0, 1000, 0, 1000}},
      {fat32_freedos, false, 0x20, 0x18, {}, {}},
      {fat16_freedos, false, 0x2C, 0x7300, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k.name << (c.a3_fails ? ", 11A3h failing" : "") << ", CX=" << c.cx);
    rig_dos x(c.k);
    if (c.a3_fails) x.fail_with[0xA3] = 1;
    const uint32_t name = x.api->name_buf(), out = x.api->name2_buf();
    x.m.write(name, "D:\\", 4);
    for (uint32_t i = 0; i < 0x2C; ++i) x.m.wr8(out + i, 0xEE);
    cpu_regs r;
    r.eax = 0x7303, r.ecx = c.cx, r.ds = r.es = x.k().caller_seg();
    r.edx = uint16_t(name - lin(r.ds, 0)), r.edi = uint16_t(out - lin(r.es, 0));
    cpu_regs a = x.api->int21(r);
    EXPECT_EQ(x.axes(), c.calls);
    if (c.error) {
      EXPECT_TRUE(a.cf());
      EXPECT_EQ(a.ax(), c.error);
      EXPECT_EQ(x.m.rd32(out + 4), 0xEEEEEEEEu) << "nothing written";
      continue;
    }
    ASSERT_FALSE(a.cf()) << a.ax();
    EXPECT_EQ(lin(x.calls[0].es, x.calls[0].di), x.k().cds(3)) << "ES:DI the CDS";
    EXPECT_EQ(x.calls[0].cf_in, c.k.flavour == kernel_flavour::freedos) << "FreeDOS sets CF before the call";
    for (size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(x.m.rd32(out + 4 + uint32_t(i) * 4), c.fields[i]) << i;
  }
}

// 71xxh: no long-name API, 7100h with CF set; FreeDOS's FAT32 kernel alone
// hands 7142h (any open file) and 71A6h (a redirected one) to the redirector
// as 1142h and 11A6h, CF set, ES:DI the SFT; what fails there is 7100h too.
TEST(DosApiDos7, LongNameCalls) {
  const kernel_case fat32_freedos{"FreeDOS 7.10", 7, 10, kernel_flavour::freedos};
  const kernel_case fat16_freedos{"FreeDOS 6.22", 6, 22, kernel_flavour::freedos};
  const kernel_case msdos710{"MS-DOS 7.10", 7, 10, kernel_flavour::msdos};
  struct lfn_case {
    const kernel_case& k;
    uint16_t ax;
    bool con;       // on handle 0 (CON) instead of a file of D:
    bool fails;     // the redirector fails it
    uint16_t call;  // the redirector call made, 0 none
    bool cf;
  } cases[] = {
      {fat32_freedos, 0x7142, false, true, 0x1142, true}, {fat32_freedos, 0x7142, false, false, 0x1142, false},
      {fat32_freedos, 0x7142, true, true, 0x1142, true},  {fat32_freedos, 0x71A6, false, true, 0x11A6, true},
      {fat32_freedos, 0x71A6, true, false, 0, true},      {fat32_freedos, 0x7160, false, false, 0, true},
      {fat16_freedos, 0x7142, false, false, 0, true},     {msdos710, 0x7142, false, false, 0, true},
      {msdos710, 0x71A6, false, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k.name << std::hex << " AX=" << c.ax << (c.con ? " on CON" : "")
                                    << (c.fails ? ", failing" : ""));
    rig_dos x(c.k);
    auto h = x.api->open("D:\\FILE.TXT");
    ASSERT_TRUE(h.ok);
    const uint16_t handle = c.con ? 0 : h.value;
    if (c.fails) x.fail_with[uint8_t(c.ax)] = 1;
    x.calls.clear();
    cpu_regs r;
    r.eax = c.ax, r.ebx = handle, r.ecx = 2, r.ds = x.k().caller_seg(), r.edx = 0x1000;
    cpu_regs a = x.api->int21(r);
    EXPECT_EQ(a.cf(), c.cf);
    if (c.cf) {
      EXPECT_EQ(a.ax(), 0x7100);
    }
    if (!c.call) {
      EXPECT_TRUE(x.calls.empty());
      continue;
    }
    ASSERT_EQ(x.axes(), (std::vector<uint16_t>{c.call}));
    EXPECT_TRUE(x.calls[0].cf_in);
    EXPECT_EQ(lin(x.calls[0].es, x.calls[0].di), x.handle_sft(handle));
    EXPECT_EQ(x.calls[0].cur_sft, x.handle_sft(handle));
  }
}

}  // namespace
