// Fault campaigns: each scenario (start-up with a disc, a listing of the
// whole tree, a copy of the whole tree, the CD-ROM extension functions) is
// run once to count its driver requests N, then N times more with request k
// spoiled, for every k and every kind of spoiling: the driver fails it with
// not ready, read fault, sector not found, general failure, a status with
// the busy bit beside the error bit, a short READ LONG (fewer sectors than
// asked, reported as a failure or as success), the disc taken out just
// before it, or another disc with the same tree but other contents put in
// just before it.
//
// Every run must end without a stray write or a runaway loop, with DOS's
// records as they were (every SFT entry back to its reference count, the
// program's open-file table empty, the CDS of the letter untouched), and
// every answer either right, byte for byte, or an error that names the
// driver's failure. What "right" is after a disc swap:
//   - a file opened after the swap (or whose open began at the swap) reads
//     as the new disc, all of it;
//   - a file opened before the swap and read after it may show, sector by
//     sector, the old disc or the new one: a read does not run the media
//     check, so it reads the new disc at the extent the open found (the two
//     discs share their layout, so that is the new file). Any sector that is
//     neither is wrong data;
//   - a listing is the same on both discs, so one that succeeds must be
//     exact; a search that meets the swap between find first and find
//     next ends with invalid disk change (its entries so far the start of
//     the listing).
// A short transfer that the driver reports as success cannot be told from a
// good read by anyone: the data it leaves is counted apart and not held
// against the program; everything else is still checked for it.
//
// The counts are printed with a "[ campaign ]" prefix.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;

constexpr size_t sec = 2048;

std::vector<uint8_t> filler(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 11) * 61 + salt);
  return v;
}

// The tree of both discs: a few files over a few sectors, in the root and
// two levels down; salt makes the contents (and the copyright file name)
// of one disc differ from the other's while names, sizes and layout agree.
struct tree_file {
  std::string path;  // D:\...
  size_t size;
};
const std::vector<tree_file> files = {
    {"D:\\A.TXT", 3000}, {"D:\\FULL.BIN", 2 * sec}, {"D:\\SUB\\B.DAT", 2 * sec + 700}, {"D:\\SUB\\DEEP\\C.TXT", 100}};

rig::built_iso make_disc(uint8_t salt) {
  rig::iso_options o;
  o.copyright_file = salt == 1 ? "OLD.CPY" : "NEW.CPY";
  return rig::build_iso(
      iso_node::directory(
          "", {iso_node::file("A.TXT", filler(3000, salt)), iso_node::file("FULL.BIN", filler(2 * sec, salt + 1)),
               iso_node::directory("SUB",
                                   {iso_node::file("B.DAT", filler(2 * sec + 700, salt + 2)),
                                    iso_node::directory("DEEP", {iso_node::file("C.TXT", filler(100, salt + 3))})})}),
      o);
}

std::vector<uint8_t> contents(const rig::built_iso& d, const std::string& dos_path) {
  std::string p = dos_path.substr(2);
  for (char& c : p)
    if (c == '\\') c = '/';
  const rig::iso_extent& e = d.where.at(p + ";1");
  return {d.bytes.begin() + long(e.lba * sec), d.bytes.begin() + long(e.lba * sec + e.size)};
}

enum class spoil { not_ready, read_fault, not_found, general, busy, short_fail, short_ok, eject, swap };
constexpr std::array<spoil, 9> all_spoils = {spoil::not_ready, spoil::read_fault, spoil::not_found,
                                             spoil::general,   spoil::busy,       spoil::short_fail,
                                             spoil::short_ok,  spoil::eject,      spoil::swap};
const char* spoil_name(spoil s) {
  switch (s) {
    case spoil::not_ready:
      return "02h not ready";
    case spoil::read_fault:
      return "0Bh read fault";
    case spoil::not_found:
      return "08h sector not found";
    case spoil::general:
      return "0Ch general failure";
    case spoil::busy:
      return "busy+error 02h";
    case spoil::short_fail:
      return "short read, failed";
    case spoil::short_ok:
      return "short read, success";
    case spoil::eject:
      return "disc removed";
    case spoil::swap:
      return "disc swapped";
  }
  return "?";
}
// The driver's error code of a spoiling, and the DOS error the program must
// give for it (19 + the code); eject gives not ready.
uint8_t driver_code(spoil s) {
  switch (s) {
    case spoil::not_ready:
    case spoil::busy:
    case spoil::eject:
      return 0x02;
    case spoil::read_fault:
    case spoil::short_fail:
      return 0x0B;
    case spoil::not_found:
      return 0x08;
    case spoil::general:
      return 0x0C;
    default:
      return 0;
  }
}

struct tally {
  int runs = 0, injected = 0, succeeded = 0, failed = 0, short_undetected = 0, mixed_after_swap = 0;
  std::map<uint16_t, int> errors;  // DOS error as the program gave it (before DOS's remapping)
};

// One run: a PC with one CD-ROM unit holding the old disc.
struct run {
  const rig::built_iso& old_iso;
  const rig::built_iso& new_iso;
  rig::pc p;
  rig::cdrom_driver& drv;
  rig::dos_api dos;
  std::shared_ptr<const rig::disc> new_disc;
  std::vector<uint16_t> sft_refs;
  int seen = 0;  // requests since arming
  int k = -1;
  spoil how = spoil::not_ready;
  bool fired = false;    // request k has been spoiled
  bool swapped = false;  // the new disc is in
  bool ejected = false;
  tally& t;

  run(backend be, const rig::built_iso& o, const rig::built_iso& n, tally& ta, const std::string& options)
      : old_iso(o),
        new_iso(n),
        p(cfg(be, options)),
        drv(p.add_cdrom("MSCD001", 1)),
        dos(p),
        new_disc(rig::make_iso_disc(n.bytes)),
        t(ta) {
    drv.unit(0).insert(rig::make_iso_disc(o.bytes));
    drv.unit(0).before_request = [this](rig::cd_unit& u, const rig::cd_request&) {
      if (seen++ != k) return;
      if (how == spoil::eject) u.eject(), ejected = fired = true;
      if (how == spoil::swap) u.insert(new_disc), swapped = fired = true;
    };
  }
  // With /X: an XMS driver in which every fifth move fails.
  static rig::pc_config cfg(backend be, const std::string& options) {
    rig::pc_config c;
    c.be = be;
    if (options.find("/X") != std::string::npos) c.xms_kib = 1024;
    return c;
  }
  bool install(const std::string& options) {
    if (p.xms()) p.xms()->fail_every_nth_move = 5;
    run_result_ = p.run("/D:MSCD001" + options);
    return run_result_.exit_code == 0;
  }
  const rig::run_result& started() const { return run_result_; }
  void baseline() {
    sft_refs.clear();
    for (int i = 0; i < p.kernel().sft_count(); ++i) sft_refs.push_back(p.mach().rd16(p.kernel().sft(i)));
  }
  // From now on request k (counted from 0) is spoiled; -1 counts only.
  void arm(int at, spoil s) {
    seen = 0, k = at, how = s;
    if (at < 0 || s == spoil::eject || s == spoil::swap) return;
    rig::cd_fault f;
    f.match = [this, s](const rig::cd_request& q) {
      if (seen - 1 != k) return false;
      return (s != spoil::short_fail && s != spoil::short_ok) || q.command == 128;
    };
    f.error = driver_code(s);
    if (s == spoil::busy) f.extra_status = 0x0200;
    if (s == spoil::short_fail || s == spoil::short_ok) {
      f.short_sectors = 0;  // set per request below
      f.short_success = s == spoil::short_ok;
    }
    drv.faults.push_back(f);
    if (s == spoil::short_fail || s == spoil::short_ok) {
      // Fewer sectors than asked: one less (none of a single sector).
      auto inner = drv.faults.back().match;
      drv.faults.back().match = [this, inner](const rig::cd_request& q) {
        if (!inner(q)) return false;
        drv.faults.back().short_sectors = q.count ? q.count - 1 : 0;
        return true;
      };
    }
  }
  bool injected() const { return fired || (!drv.faults.empty() && drv.faults.back().times == 0); }
  // The disc that answers now.
  const rig::built_iso& now() const { return swapped ? new_iso : old_iso; }
  uint16_t raw_error() { return dos.last_error().code; }

  // An error the program gave: it must name the driver's failure.
  void check_error(uint16_t code, const char* what) {
    ++t.errors[code];
    if (how == spoil::short_ok && injected()) {
      // The sectors the driver said it sent and did not: whatever follows
      // from them is the driver's doing.
      ++t.short_undetected;
      return;
    }
    if (how == spoil::swap) {
      // A file opened on the disc that left is refused, never read from the
      // disc that came: "invalid disk change".
      EXPECT_EQ(code, 34) << what << ": a disc change other than as an invalid disk change";
      return;
    }
    if (how == spoil::short_ok) {
      ADD_FAILURE() << what << ": error " << code << " without a driver failure";
      return;
    }
    uint16_t want = uint16_t(19 + driver_code(how));
    EXPECT_EQ(code, want) << what << ": the driver's failure as a DOS error";
  }
  // DOS's records and the program's as they must be between calls.
  void check_records() {
    for (int i = 0; i < p.kernel().sft_count(); ++i)
      EXPECT_EQ(p.mach().rd16(p.kernel().sft(i)), sft_refs.at(size_t(i))) << "SFT entry " << i << " reference count";
    for (farptr f : p.read<std::array<farptr, max_open_files>>("open_files"))
      EXPECT_TRUE(far_null(f)) << "a slot of open_files is still in use";
    uint32_t cds = p.kernel().cds(3);
    EXPECT_EQ(p.mach().rd16(cds + 0x43), 0xC000);
    EXPECT_EQ(p.mach().read_str(cds, 4), "D:\\");
  }

 private:
  rig::run_result run_result_;
};

// Copies every file: open, read 1000 bytes, read the rest, read past the end,
// close. Returns false when anything failed with an error.
bool copy_tree(run& r) {
  bool all_ok = true;
  for (const tree_file& f : files) {
    SCOPED_TRACE(f.path);
    auto h = r.dos.open(f.path);
    // A swap before or during the open: the open's media check saw it (or
    // its mark is the old disc's and the first read refuses the file).
    bool swapped_by_open = r.swapped;
    if (!h.ok) {
      r.check_error(r.raw_error(), "open");
      all_ok = false;
      continue;
    }
    std::vector<uint8_t> got;
    bool ok = true;
    for (uint32_t piece : {1000u, uint32_t(f.size), 1u}) {
      auto d = r.dos.read(h.value, piece);
      if (!d.ok) {
        r.check_error(r.raw_error(), "read");
        ok = false;
        break;
      }
      got.insert(got.end(), d.value.begin(), d.value.end());
    }
    EXPECT_TRUE(r.dos.close(h.value).ok) << "close";
    if (!ok) {
      all_ok = false;
      continue;
    }
    const auto want_old = contents(r.old_iso, f.path), want_new = contents(r.new_iso, f.path);
    const auto& want = swapped_by_open ? want_new : want_old;
    if (got == want) continue;
    if (r.how == spoil::short_ok && r.injected()) {
      ++r.t.short_undetected;
      continue;
    }
    ADD_FAILURE() << "wrong data with success: " << got.size() << " bytes, want " << want.size();
  }
  return all_ok;
}

struct entry {
  std::string name;
  uint8_t attr;
  uint32_t size;
  bool operator==(const entry&) const = default;
};

// Lists dir\*.* with directories, and every directory below it, in order.
// Stops at the first failure; returns its code before DOS's remapping (18,
// no more files, when the listing ended normally).
uint16_t list_tree(run& r, const std::string& dir, std::vector<std::pair<std::string, entry>>& out) {
  auto f = r.dos.find_first(dir + "\\*.*", 0x16);
  std::vector<std::string> subdirs;
  while (f.ok) {
    out.push_back({dir, {f.value.name, f.value.attr, f.value.size}});
    if ((f.value.attr & 0x10) && f.value.name != "." && f.value.name != "..")
      subdirs.push_back(dir + "\\" + f.value.name);
    if (out.size() > 200) return 0xFFFF;  // a listing that never ends
    f = r.dos.find_next();
  }
  uint16_t code = r.raw_error();
  if (code != 18) return code;
  for (const std::string& s : subdirs)
    if (uint16_t c = list_tree(r, s, out); c != 18) return c;
  return 18;
}

// The CD-ROM extension functions as an application calls them; each answer
// right or an error naming the driver's failure.
bool api_calls(run& r) {
  rig::pc& p = r.p;
  rig::machine& m = p.mach();
  const uint16_t seg = p.kernel().caller_seg();
  const uint32_t buf = r.dos.data_buf();
  const uint16_t off = uint16_t(buf - rig::lin(seg, 0));
  bool all_ok = true;
  auto call = [&](uint16_t ax, uint16_t cx = 0, uint16_t dx = 0, uint16_t si = 0, uint16_t di = 0) {
    cpu_regs in;
    in.set_ax(ax), in.set_cx(cx), in.set_dx(dx), in.set_si(si), in.set_di(di);
    in.es = seg;
    in.set_bx(off);
    in.flags = 0x0202;
    return p.int2f(in);
  };
  auto bytes = [&](uint32_t at, size_t n) {
    std::vector<uint8_t> v(n);
    m.read(at, v.data(), n);
    return v;
  };
  auto failed = [&](const cpu_regs& o, const char* what) {
    if (!o.cf()) return false;
    ++r.t.errors[o.ax()];
    if (r.ejected && o.ax() == 21) return all_ok = false, true;  // the status check: no disc
    r.check_error(o.ax(), what);
    all_ok = false;
    return true;
  };
  cpu_regs o = call(0x1500);
  EXPECT_EQ(o.bx(), 1);
  EXPECT_EQ(o.cx(), 3);
  call(0x1501);
  EXPECT_EQ(m.rd8(buf), 0);
  EXPECT_EQ(m.rd16(buf + 1), r.drv.header_off());
  EXPECT_EQ(m.rd16(buf + 3), r.drv.header_seg());
  for (uint16_t fn : {0x1502, 0x1503, 0x1504}) {
    bool swapped_before = r.swapped;
    o = call(fn, 3);
    if (failed(o, "150xh descriptor field")) continue;
    uint32_t at = 16 * sec + 702 + 37 * uint32_t(fn - 0x1502);
    auto got = bytes(buf, 38);
    auto field = [&](const rig::built_iso& d) {
      std::vector<uint8_t> v(d.bytes.begin() + long(at), d.bytes.begin() + long(at + 37));
      v.push_back(0);
      return v;
    };
    bool right = got == field(r.new_iso) || (!swapped_before && got == field(r.old_iso));
    if (!right && r.how == spoil::short_ok && r.injected())
      ++r.t.short_undetected;
    else
      EXPECT_TRUE(right) << "function " << std::hex << fn << ": wrong descriptor field with success";
  }
  o = call(0x1505, 3, 0);
  if (!failed(o, "1505h")) {
    EXPECT_EQ(o.dx(), 1);
    bool right =
        bytes(buf, sec) == std::vector<uint8_t>(r.now().bytes.begin() + 16 * sec, r.now().bytes.begin() + 17 * sec);
    if (!right && r.how == spoil::short_ok && r.injected())
      ++r.t.short_undetected;
    else {
      EXPECT_TRUE(right) << "1505h: wrong descriptor with success";
      EXPECT_EQ(o.ax(), 1);
    }
  }
  m.write(buf, std::vector<uint8_t>(3 * sec, 0xEE).data(), 3 * sec);
  o = call(0x1508, 3, 3, 0, 16);
  if (!failed(o, "1508h")) {
    bool right =
        bytes(buf, 3 * sec) == std::vector<uint8_t>(r.now().bytes.begin() + 16 * sec, r.now().bytes.begin() + 19 * sec);
    if (!right && r.how == spoil::short_ok && r.injected())
      ++r.t.short_undetected;
    else
      EXPECT_TRUE(right) << "1508h: wrong sectors with success";
  }
  o = call(0x150B, 3);
  EXPECT_EQ(o.ax(), 2);
  EXPECT_EQ(o.bx(), 0xADAD);
  call(0x150D);
  EXPECT_EQ(m.rd8(buf), 3);
  // 1510h: a device-status IOCTL input request of the application's own.
  const uint32_t block = buf + 0x40;
  std::vector<uint8_t> rq(26, 0);
  rq[0] = 26, rq[1] = 0x55, rq[2] = 3;
  uint16_t boff = uint16_t(off + 0x40);
  rq[14] = uint8_t(boff), rq[15] = uint8_t(boff >> 8), rq[16] = uint8_t(seg), rq[17] = uint8_t(seg >> 8), rq[18] = 5;
  m.write(buf, rq.data(), rq.size());
  m.write(block, std::vector<uint8_t>{6, 0, 0, 0, 0}.data(), 5);
  call(0x1510, 3);
  EXPECT_EQ(m.rd8(buf + 1), 0) << "the sub-unit is the drive's";
  uint16_t status = m.rd16(buf + 3);
  EXPECT_TRUE(status & 0x0100);
  if (status & 0x8000) {
    EXPECT_TRUE(r.injected()) << "1510h failed with no fault";
    all_ok = false;
  } else {
    EXPECT_EQ(bool(m.rd16(block + 1) & 0x0800), r.ejected) << "1510h: device status bit 11";
  }
  return all_ok;
}

enum class scenario { install, listing, copy, api };
const char* scenario_name(scenario s) {
  switch (s) {
    case scenario::install:
      return "install";
    case scenario::listing:
      return "listing";
    case scenario::copy:
      return "copy";
    case scenario::api:
      return "api";
  }
  return "?";
}

// The program's options of a run: none, sector buffers, or an XMS cache.
using campaign_param = std::tuple<backend, scenario, const char*>;

class Campaign : public ::testing::TestWithParam<campaign_param> {
 protected:
  static const rig::built_iso& old_disc() {
    static const rig::built_iso d = make_disc(1);
    return d;
  }
  static const rig::built_iso& new_disc() {
    static const rig::built_iso d = make_disc(101);
    return d;
  }

  // One run of the scenario with request k spoiled (k = -1: none). Returns
  // the number of driver requests the scenario made after arming.
  int one(tally& t, int k, spoil how, const std::vector<std::pair<std::string, entry>>* clean_listing,
          std::vector<std::pair<std::string, entry>>* listing_out = nullptr) {
    const backend be = std::get<0>(GetParam());
    const scenario sc = std::get<1>(GetParam());
    SCOPED_TRACE(testing::Message() << scenario_name(sc) << ", request " << k << ": " << spoil_name(how));
    run r(be, old_disc(), new_disc(), t, std::get<2>(GetParam()));
    bool ok = true;
    try {
      if (sc == scenario::install) {
        r.baseline();
        const std::vector<uint8_t> cds_before = r.p.kernel().snapshot_cds();
        r.arm(k, how);
        const bool installed = r.install(std::get<2>(GetParam()));
        int n = r.seen;
        if (!installed) {
          // Refusing is right only when the spoiled request was part of
          // attaching to the driver (its open, the header address, its
          // close), and then nothing in DOS has changed.
          ++t.runs, ++t.failed;
          if (r.injected()) ++t.injected;
          if (k < 0) {
            ADD_FAILURE() << "start-up refused without a fault: " << r.started().output;
            return n;
          }
          const rig::cd_request& q = r.drv.log.at(size_t(k));
          EXPECT_TRUE(q.command == 0x0D || q.command == 0x0E || (q.command == 3 && q.ioctl_code == 0))
              << "start-up refused for a spoiled command " << int(q.command);
          EXPECT_NE(r.started().output.find("A CD device driver not found!"), std::string::npos) << r.started().output;
          EXPECT_EQ(r.p.kernel().snapshot_cds(), cds_before);
          EXPECT_TRUE(r.p.copies().empty());
          ++t.errors[0xFFFE];
          return n;
        }
        // What start-up mounted must serve files right once the fault is
        // gone (or report an error, with the disc out).
        const bool injected = k >= 0 && r.injected();
        r.fired = injected;
        r.drv.faults.clear();
        r.k = -2;
        ok = copy_tree(r);
        r.check_records();
        ++t.runs;
        if (injected) ++t.injected;
        (ok ? t.succeeded : t.failed)++;
        return n;
      }
      EXPECT_TRUE(r.install(std::get<2>(GetParam())));
      r.baseline();
      r.arm(k, how);
      if (sc == scenario::copy) ok = copy_tree(r);
      if (sc == scenario::api) ok = api_calls(r);
      if (sc == scenario::listing) {
        std::vector<std::pair<std::string, entry>> got;
        uint16_t end = list_tree(r, "D:", got);
        if (listing_out) *listing_out = got;
        if (end != 18) {
          ok = false;
          if (end == 0xFFFF)
            ADD_FAILURE() << "the listing never ends";
          else
            r.check_error(end, "listing");
          // What came before the failure is the start of the true listing.
          if (clean_listing) {
            bool prefix =
                got.size() <= clean_listing->size() && std::equal(got.begin(), got.end(), clean_listing->begin());
            if (!prefix && how == spoil::short_ok && r.injected())
              ++t.short_undetected;
            else
              EXPECT_TRUE(prefix) << "entries before the failure differ from the listing";
          }
        } else if (clean_listing && got != *clean_listing) {
          if (how == spoil::short_ok && r.injected())
            ++t.short_undetected;
          else
            ADD_FAILURE() << "wrong listing with success: " << got.size() << " entries, want " << clean_listing->size();
        }
      }
      int n = r.seen;
      r.check_records();
      ++t.runs;
      if (k >= 0 && r.injected()) ++t.injected;
      (ok ? t.succeeded : t.failed)++;
      return n;
    } catch (const rig::guest_fault& e) {
      ADD_FAILURE() << "guest fault: " << e.what();
      ++t.runs;
      return 0;
    }
  }
};

TEST_P(Campaign, EveryRequestSpoiledEveryWay) {
  const scenario sc = std::get<1>(GetParam());
  // The layouts of the two discs agree, so a swap changes contents only.
  ASSERT_EQ(old_disc().bytes.size(), new_disc().bytes.size());
  for (const tree_file& f : files) ASSERT_EQ(contents(old_disc(), f.path).size(), f.size);

  tally clean;
  std::vector<std::pair<std::string, entry>> listing;
  const int n = one(clean, -1, spoil::not_ready, nullptr, &listing);
  ASSERT_GT(n, 0);
  ASSERT_EQ(clean.failed, 0);
  if (sc == scenario::listing) {
    // The listing against the tree: the root, SUB and DEEP with their files.
    std::vector<std::pair<std::string, entry>> files_seen;
    for (auto& e : listing)
      if (!(e.second.attr & 0x10)) files_seen.push_back(e);
    ASSERT_EQ(files_seen.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files_seen[i].first + "\\" + files_seen[i].second.name, files[i].path);
      EXPECT_EQ(files_seen[i].second.size, files[i].size);
      EXPECT_EQ(files_seen[i].second.attr, 0x01);
    }
  }

  std::map<spoil, tally> by;
  // A spoiling that fails one run stops at it, so the report stays short;
  // the other spoilings still run.
  auto failures = [] { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
  for (spoil how : all_spoils)
    for (int k = 0, before = failures(); k < n && failures() == before; ++k) one(by[how], k, how, &listing);

  tally sum;
  for (auto& [how, t] : by) {
    std::string errs;
    for (auto& [code, c] : t.errors)
      errs += (code == 0xFFFE ? std::string(" refused") : " " + std::to_string(code)) + "x" + std::to_string(c);
    std::printf(
        "[ campaign ] %s/%s %-22s runs %3d injected %3d succeeded %3d failed %3d short-undetected %d swap-mixed %d "
        "errors:%s\n",
        rig::backend_name(std::get<0>(GetParam())), scenario_name(sc), spoil_name(how), t.runs, t.injected, t.succeeded,
        t.failed, t.short_undetected, t.mixed_after_swap, errs.c_str());
    sum.runs += t.runs, sum.injected += t.injected;
  }
  std::printf("[ campaign ] %s/%s: %d requests, %d runs, %d faults injected\n",
              rig::backend_name(std::get<0>(GetParam())), scenario_name(sc), n, sum.runs, sum.injected);
}

std::string campaign_label(const ::testing::TestParamInfo<campaign_param>& i) {
  std::string label = std::string(rig::backend_name(std::get<0>(i.param))) + "_" + scenario_name(std::get<1>(i.param));
  for (char c : std::string(std::get<2>(i.param)))
    if (std::isalnum(uint8_t(c))) label += c;
  return label;
}

INSTANTIATE_TEST_SUITE_P(, Campaign,
                         ::testing::Combine(::testing::Values(backend::cpu, backend::native),
                                            ::testing::Values(scenario::install, scenario::listing, scenario::copy,
                                                              scenario::api),
                                            ::testing::Values("", " /M:4", " /X:512")),
                         campaign_label);

}  // namespace
