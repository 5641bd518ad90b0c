// A differential soak: a seeded random sequence of DOS calls on two claimed
// drives (two units with different discs) — qualify, change directory, open,
// read in random sizes, seek by all three methods, close, dup, find first and
// find next with random templates and attributes, a child process that ends
// with handles open, disc swaps between two prepared discs — each checked
// against a model built on the host from the discs' trees: names, sizes,
// attributes, bytes and the error codes a caller sees under MS-DOS.
//
// The CI run makes a few thousand calls. A long run:
//   VTX_SOAK_CALLS=100000 VTX_SOAK_SEED=12345 vtx-tests --gtest_filter='Soak*'
// (the seed defaults to a fixed value; the calls to 3000 on the CPU backend
// and the native build alike). A failure prints its seed and the shortest
// failing sequence found by dropping calls and running again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;

std::vector<uint8_t> filler(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 13 + (i >> 11) * 29 + salt);
  return v;
}

// The model of a disc: every node by its DOS path below the drive ("" for the
// root, "SUB\B.DAT"), a directory's children in the order the disc records
// them (name order).
struct node {
  bool dir = false;
  std::vector<uint8_t> data;
  std::vector<std::string> children;  // names
};
struct model_disc {
  std::map<std::string, node> nodes;
  std::shared_ptr<const rig::disc> disc;
};

iso_node add(model_disc& m, const std::string& parent, const std::string& name, size_t size, uint8_t salt) {
  std::string path = parent.empty() ? name : parent + "\\" + name;
  m.nodes[parent].children.push_back(name);
  m.nodes[path].data = filler(size, salt);
  return iso_node::file(name, m.nodes[path].data);
}

model_disc make_disc(int which) {
  model_disc m;
  m.nodes[""].dir = true;
  std::vector<iso_node> root, sub, deep;
  auto dir = [&](const std::string& parent, const std::string& name) {
    std::string path = parent.empty() ? name : parent + "\\" + name;
    m.nodes[parent].children.push_back(name);
    m.nodes[path].dir = true;
    return path;
  };
  if (which == 0) {
    root.push_back(add(m, "", "A.TXT", 3000, 1));
    root.push_back(add(m, "", "BIG.DAT", 5 * 2048 + 77, 2));
    std::string s = dir("", "DOCS");
    sub.push_back(add(m, s, "README.TXT", 2048, 3));
    sub.push_back(add(m, s, "NOTE.DOC", 10, 4));
    std::string d = dir(s, "OLD");
    deep.push_back(add(m, d, "X1.TXT", 4100, 5));
    deep.push_back(add(m, d, "EMPTY.TXT", 0, 6));
    sub.push_back(iso_node::directory("OLD", deep));
    root.push_back(iso_node::directory("DOCS", sub));
    root.push_back(add(m, "", "ZED", 500, 7));
  } else {
    root.push_back(add(m, "", "AUTORUN.INF", 40, 11));
    std::string s = dir("", "DATA");
    sub.push_back(add(m, s, "A.TXT", 6000, 12));
    sub.push_back(add(m, s, "B.BIN", 2 * 2048, 13));
    sub.push_back(add(m, s, "C.TXT", 1, 14));
    root.push_back(iso_node::directory("DATA", sub));
    std::string e = dir("", "EMPTY");
    root.push_back(iso_node::directory("EMPTY", {}));
    root.push_back(add(m, "", "SETUP.EXE", 9000, 15));
  }
  for (auto& [path, n] : m.nodes) std::sort(n.children.begin(), n.children.end());
  m.disc = rig::make_iso_disc(rig::build_iso(iso_node::directory("", root)).bytes);
  return m;
}

// FCB form of a name or a template ("*" fills its field with "?").
std::string fcb(const std::string& s) {
  if (s == "." || s == "..") return s + std::string(11 - s.size(), ' ');
  std::string base = s, ext;
  if (size_t dot = s.find('.'); dot != std::string::npos) base = s.substr(0, dot), ext = s.substr(dot + 1);
  auto field = [](const std::string& t, size_t n) {
    std::string r;
    for (char c : t) {
      if (r.size() == n) break;
      if (c == '*') return r + std::string(n - r.size(), '?');
      r += c;
    }
    return r + std::string(n - r.size(), ' ');
  };
  return field(base, 8) + field(ext, 3);
}
bool matches(const std::string& name, const std::string& tmpl) {
  std::string a = fcb(name), t = fcb(tmpl);
  for (size_t i = 0; i < 11; ++i)
    if (t[i] != '?' && t[i] != a[i]) return false;
  return true;
}

std::string fmt(const char* f, long a, long b) {
  char buf[200];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// MS-DOS hands a caller only the codes a function lists, the last for any other.
uint16_t seen(uint16_t code, std::initializer_list<uint16_t> listed) {
  for (uint16_t c : listed)
    if (c == code) return code;
  return *(listed.end() - 1);
}

// A call of the sequence: its kind and random numbers that are turned into
// arguments only when it runs, against the model's state then, so that any
// call can be dropped from a sequence.
struct call {
  int kind;
  uint32_t a, b, c, d;
};
enum { k_truename, k_chdir, k_open, k_read, k_seek, k_close, k_find, k_dup, k_child, k_swap, k_kinds };
const char* kind_name(int k) {
  static const char* n[] = {"truename", "chdir", "open", "read", "seek", "close", "find", "dup", "child", "swap"};
  return n[k];
}

std::vector<call> make_calls(uint32_t seed, size_t n) {
  std::mt19937 g(seed);
  // Weights: reads and seeks often, swaps and children seldom.
  const int weights[k_kinds] = {6, 6, 10, 20, 10, 7, 12, 3, 2, 1};
  std::discrete_distribution<int> pick(std::begin(weights), std::end(weights));
  std::vector<call> v(n);
  for (call& c : v) c = {pick(g), uint32_t(g()), uint32_t(g()), uint32_t(g()), uint32_t(g())};
  return v;
}

struct open_file {
  uint16_t handle;
  int drive;  // 0 = D:, 1 = E:
  std::string path;
  std::shared_ptr<uint32_t> pos;  // shared by dups
  bool child;
};

class soak_run {
 public:
  soak_run(backend be, const std::vector<model_disc>& discs, const std::string& options)
      : discs_(discs), p_(cfg(be, options)), drv_(p_.add_cdrom("MSCD001", 2)), dos_(p_) {
    if (p_.xms()) p_.xms()->fail_every_nth_move = 5;
    drv_.unit(0).insert(discs_[0].disc);
    drv_.unit(1).insert(discs_[1].disc);
    in_[0] = 0, in_[1] = 1;
    rig::run_result r = p_.run("/D:MSCD001" + options);
    if (r.exit_code != 0) throw std::runtime_error("start-up failed: " + r.output);
    for (int i = 0; i < p_.kernel().sft_count(); ++i) refs_.push_back(p_.mach().rd16(p_.kernel().sft(i)));
  }

  // Runs the calls; "" when all agree with the model, else what differed.
  std::string run_all(const std::vector<call>& calls, size_t* failed_at) {
    for (size_t i = 0; i < calls.size(); ++i) {
      std::string e = one(calls[i]);
      if (e.empty() && i + 1 == calls.size()) e = finish();
      if (!e.empty()) {
        *failed_at = i;
        return std::string(kind_name(calls[i].kind)) + ": " + e;
      }
    }
    if (calls.empty()) return finish();
    return "";
  }

 private:
  // With /X: an XMS driver in which every fifth move fails.
  static rig::pc_config cfg(backend be, const std::string& options) {
    rig::pc_config c;
    c.be = be;
    if (options.find("/X") != std::string::npos) c.xms_kib = 1024;
    return c;
  }
  const model_disc& disc(int drive) const { return discs_[size_t(in_[drive])]; }
  static std::string letter(int drive) { return std::string(1, char('D' + drive)) + ":"; }
  static std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "\\" + b; }

  // A path on a drive: an existing node, or a missing name in an existing
  // directory, or below a missing directory; as an absolute name or, for a
  // child of the current directory, relative to it.
  struct pick {
    int drive;
    std::string as_given, full;  // full: below the root, "" for it
    enum { exists, missing, missing_dir } what;
  };
  pick pick_path(uint32_t r, uint32_t s, bool files_only) {
    int drive = int(r & 1);
    const model_disc& m = disc(drive);
    std::vector<std::string> paths;
    for (auto& [path, n] : m.nodes)
      if (!files_only || !n.dir) paths.push_back(path);
    pick pk{drive, "", paths[(r >> 1) % paths.size()], pick::exists};
    uint32_t form = (s >> 8) % 8;
    std::string dir_of = cwd_[drive];
    if (form == 0) {
      std::vector<std::string> dirs;
      for (auto& [path, n] : m.nodes)
        if (n.dir) dirs.push_back(path);
      dir_of = dirs[(s >> 12) % dirs.size()];
      pk.full = join(dir_of, "NOPE.TXT"), pk.what = pick::missing;
    } else if (form == 1) {
      pk.full = join(join(dir_of, "NODIR"), "X.TXT"), pk.what = pick::missing_dir;
    }
    size_t cut = pk.full.rfind('\\');
    std::string parent = cut == std::string::npos ? "" : pk.full.substr(0, cut);
    if ((s & 1) && parent == cwd_[drive] && !pk.full.empty())
      pk.as_given = letter(drive) + pk.full.substr(parent.empty() ? 0 : cut + 1);
    else
      pk.as_given = letter(drive) + "\\" + pk.full;
    return pk;
  }

  std::string one(const call& c) {
    rig::machine& m = p_.mach();
    (void)m;
    switch (c.kind) {
      case k_truename: {
        pick pk = pick_path(c.a, c.b, false);
        auto r = dos_.truename(pk.as_given);
        std::string want = letter(pk.drive) + "\\" + pk.full;
        if (!r.ok) return pk.as_given + ": error " + std::to_string(r.error);
        if (r.value != want) return pk.as_given + " gave " + r.value + ", want " + want;
        return "";
      }
      case k_chdir: {
        pick pk = pick_path(c.a, c.b, false);
        auto r = dos_.chdir(pk.as_given);
        bool is_dir = pk.what == pick::exists && disc(pk.drive).nodes.at(pk.full).dir;
        if (is_dir) {
          if (!r.ok) return pk.as_given + ": error " + std::to_string(r.error);
          cwd_[pk.drive] = pk.full;
          return "";
        }
        uint16_t want = 3;  // a file, a missing name, a missing directory: path not found
        if (r.ok || r.error != want) return pk.as_given + fmt(": ok %ld error %ld", r.ok, r.error);
        return "";
      }
      case k_open: {
        if (mine() >= 12) return "";  // the process's handle table holds 20, five are the standard ones
        pick pk = pick_path(c.a, c.b, true);
        auto r = dos_.open(pk.as_given, 0);
        if (pk.what == pick::exists) {
          if (!r.ok) return pk.as_given + ": error " + std::to_string(r.error);
          files_.push_back({r.value, pk.drive, pk.full, std::make_shared<uint32_t>(0), child_});
          return "";
        }
        uint16_t want = pk.what == pick::missing_dir ? 3 : 2;  // a missing directory on the way: path not found
        if (r.ok) files_.push_back({r.value, pk.drive, pk.full, std::make_shared<uint32_t>(0), child_});
        if (r.ok || r.error != want) return pk.as_given + fmt(": ok %ld error %ld", r.ok, r.error);
        return "";
      }
      case k_read: {
        open_file* f = file(c.a);
        if (!f) return "";
        const auto& data = disc(f->drive).nodes.at(f->path).data;
        uint32_t n = c.b % 4 == 0 ? c.c % 9000 : c.c % 2100;
        auto r = dos_.read(f->handle, n);
        if (!r.ok) return f->path + ": error " + std::to_string(r.error);
        uint32_t pos = *f->pos;
        size_t from = std::min<size_t>(pos, data.size()), to = std::min<size_t>(size_t(pos) + n, data.size());
        std::vector<uint8_t> want(data.begin() + long(from), data.begin() + long(to));
        if (r.value != want) return f->path + fmt(" at %ld: wrong bytes (%ld read)", long(pos), long(r.value.size()));
        *f->pos = pos + uint32_t(want.size());
        return "";
      }
      case k_seek: {
        open_file* f = file(c.a);
        if (!f) return "";
        const uint32_t size = uint32_t(disc(f->drive).nodes.at(f->path).data.size());
        uint8_t method = uint8_t(c.b % 3);
        uint32_t pos = *f->pos;
        int32_t off;
        if (method == 0)
          off = int32_t(c.c % (size + 100));
        else if (method == 1)
          off = int32_t(c.c % (pos + 101)) - int32_t(pos);
        else
          off = int32_t(c.c % (size + 101)) - int32_t(size);
        uint32_t want = method == 0 ? uint32_t(off) : method == 1 ? pos + uint32_t(off) : size + uint32_t(off);
        auto r = dos_.seek(f->handle, method, off);
        if (!r.ok || r.value != want)
          return f->path + fmt(" method %ld: got %ld", method, r.ok ? long(r.value) : -long(r.error)) + " want " +
                 std::to_string(want);
        *f->pos = want;
        return "";
      }
      case k_close: {
        open_file* f = file(c.a);
        if (!f) return "";
        auto r = dos_.close(f->handle);
        std::string path = f->path;
        files_.erase(files_.begin() + (f - files_.data()));
        if (!r.ok) return path + ": close error " + std::to_string(r.error);
        return "";
      }
      case k_dup: {
        if (mine() >= 12) return "";
        open_file* f = file(c.a);
        if (!f) return "";
        auto r = dos_.dup(f->handle);
        if (!r.ok) return f->path + ": dup error " + std::to_string(r.error);
        open_file copy = *f;
        copy.handle = r.value;
        copy.child = child_;
        files_.push_back(copy);
        return "";
      }
      case k_find:
        return find(c);
      case k_child: {
        if (child_) return "";
        dos_.start_child();
        child_ = true;
        // The child opens a file or two and reads a little, then ends with
        // them open: DOS closes them.
        for (uint32_t i = 0; i <= c.a % 2; ++i) {
          std::string e = one({k_open, c.b + i, c.c * (i + 1) & ~0xF00u, 0, 0});
          if (!e.empty()) return "in the child: " + e;
          if (!files_.empty() && files_.back().child) {
            std::string e2 = one({k_read, uint32_t(files_.size() - 1), c.d, c.d >> 8, 0});
            if (!e2.empty()) return "in the child: " + e2;
          }
        }
        dos_.end_child();
        child_ = false;
        files_.erase(std::remove_if(files_.begin(), files_.end(), [](const open_file& f) { return f.child; }),
                     files_.end());
        return records();
      }
      case k_swap: {
        if (child_) return "";
        int drive = int(c.a & 1);
        // The application closes what it has open there and leaves the
        // directory, as a user changing discs does.
        for (size_t i = files_.size(); i-- > 0;)
          if (files_[i].drive == drive) {
            if (!dos_.close(files_[i].handle).ok) return "close before the swap";
            files_.erase(files_.begin() + long(i));
          }
        if (!dos_.chdir(letter(drive) + "\\").ok) return "chdir to the root before the swap";
        cwd_[drive] = "";
        in_[drive] = 1 - in_[drive];
        drv_.unit(drive).insert(disc(drive).disc);
        return "";
      }
    }
    return "";
  }

  int mine() const {
    return int(std::count_if(files_.begin(), files_.end(), [&](const open_file& f) { return f.child == child_; }));
  }
  open_file* file(uint32_t r) {
    std::vector<open_file*> mine;
    for (open_file& f : files_)
      if (f.child == child_) mine.push_back(&f);
    return mine.empty() ? nullptr : mine[r % mine.size()];
  }

  std::string find(const call& c) {
    int drive = int(c.a & 1);
    const model_disc& m = disc(drive);
    std::vector<std::string> dirs;
    for (auto& [path, n] : m.nodes)
      if (n.dir) dirs.push_back(path);
    const std::string dir = dirs[(c.a >> 1) % dirs.size()];
    const node& d = m.nodes.at(dir);
    // A template from one of the directory's names (or another disc's),
    // with "?" and "*" put in.
    std::string name = d.children.empty() ? "A.TXT" : d.children[c.b % d.children.size()];
    std::string t = name;
    switch (c.b >> 8 & 7) {
      case 0:
        t = "*.*";
        break;
      case 1:
        t = "*";
        break;
      case 2:
        t[(c.b >> 12) % t.size()] = '?';
        break;
      case 3:
        t = t.substr(0, 1 + (c.b >> 12) % t.size()) + "*";
        break;
      case 4:
        if (size_t dot = t.find('.'); dot != std::string::npos) t = t.substr(0, dot) + ".*";
        break;
      case 5:
        if (size_t dot = t.find('.'); dot != std::string::npos) t = "*" + t.substr(dot);
        break;
      case 6:
        t = "??.*";
        break;
      default:
        break;
    }
    if (t.empty() || t[0] == '.') t = "*.*";
    static const uint16_t attrs[] = {0x00, 0x10, 0x16, 0x01, 0x02, 0x06, 0x20, 0x37};
    uint16_t attr = attrs[c.c % 8];
    std::string pattern = letter(drive) + "\\" + join(dir, t);
    // The model: ".", "..", then the children, as the disc records them.
    std::vector<std::pair<std::string, const node*>> want;
    std::vector<std::string> all = {".", ".."};
    all.insert(all.end(), d.children.begin(), d.children.end());
    for (const std::string& n : all) {
      const node* x = n == "." || n == ".." ? nullptr : &m.nodes.at(join(dir, n));
      bool is_dir = !x || x->dir;
      // Directories come only when the attribute asks for them (10h); the
      // hidden and system bits alone give files.
      if (is_dir && !(attr & 0x10)) continue;
      if (matches(n, t)) want.push_back({n, x});
    }
    auto f = dos_.find_first(pattern, attr);
    size_t steps = 1 + c.d % 5;
    for (size_t i = 0; i < steps; ++i) {
      if (i == want.size()) {
        uint16_t e =
            seen(18, i == 0 ? std::initializer_list<uint16_t>{3, 2, 0x12} : std::initializer_list<uint16_t>{0x12});
        if (f.ok || f.error != e)
          return pattern + fmt(" attr %02lXh: entry %ld should end the search", attr, long(i)) + " (got " +
                 f.value.name + ")";
        return "";
      }
      if (!f.ok) return pattern + fmt(" attr %02lXh: error %ld", attr, f.error) + " want " + want[i].first;
      const auto& [n, x] = want[i];
      uint8_t want_attr = !x || x->dir ? 0x10 : 0x01;
      uint32_t want_size = x && !x->dir ? uint32_t(x->data.size()) : f.value.size;
      if (f.value.name != n || f.value.attr != want_attr || f.value.size != want_size)
        return pattern + fmt(" attr %02lXh: entry %ld is ", attr, long(i)) + f.value.name + " want " + n;
      f = dos_.find_next();
    }
    return "";
  }

  // Every handle closed and the records back as they were.
  std::string records() {
    std::vector<uint32_t> live;
    int refs = 0;
    for (int i = 0; i < p_.kernel().sft_count(); ++i) refs += p_.mach().rd16(p_.kernel().sft(i)) - refs_.at(size_t(i));
    if (refs != int(files_.size())) return fmt("SFT references %ld, open handles %ld", refs, long(files_.size()));
    int slots = 0;
    for (farptr f : p_.read<std::array<farptr, max_open_files>>("open_files")) slots += !far_null(f);
    std::map<uint32_t, int> distinct;
    for (const open_file& f : files_) distinct[uint32_t(uintptr_t(f.pos.get()))]++;
    if (slots != int(distinct.size())) return fmt("open_files slots %ld, open files %ld", slots, long(distinct.size()));
    for (int d = 0; d < 2; ++d) {
      uint32_t cds = p_.kernel().cds(3 + d);
      if (p_.mach().rd16(cds + 0x43) != 0xC000) return "CDS flags of " + letter(d);
      std::string path = p_.mach().read_str(cds, 67);
      std::string want = letter(d) + "\\" + cwd_[d];
      if (path != want) return "CDS path " + path + ", want " + want;
    }
    return "";
  }
  std::string finish() {
    for (const open_file& f : files_)
      if (!dos_.close(f.handle).ok) return "close at the end";
    files_.clear();
    return records();
  }

  const std::vector<model_disc>& discs_;
  rig::pc p_;
  rig::cdrom_driver& drv_;
  rig::dos_api dos_;
  int in_[2];
  std::string cwd_[2];
  std::vector<open_file> files_;
  std::vector<uint16_t> refs_;
  bool child_ = false;
};

// Each run with the program's options: none, sector buffers, or an XMS cache.
class Soak : public ::testing::TestWithParam<std::tuple<backend, const char*>> {};
INSTANTIATE_TEST_SUITE_P(, Soak,
                         ::testing::Combine(::testing::Values(backend::cpu, backend::native),
                                            ::testing::Values("", " /M:4", " /X:512")),
                         [](const ::testing::TestParamInfo<std::tuple<backend, const char*>>& i) {
                           std::string label = rig::backend_name(std::get<0>(i.param));
                           for (char c : std::string(std::get<1>(i.param)))
                             if (std::isalnum(uint8_t(c))) label += c;
                           return label;
                         });

TEST_P(Soak, RandomCallsAgreeWithTheModel) {
  const char* calls_env = std::getenv("VTX_SOAK_CALLS");
  const char* seed_env = std::getenv("VTX_SOAK_SEED");
  const size_t n = calls_env ? std::strtoul(calls_env, nullptr, 10) : 3000;
  const uint32_t seed = seed_env ? uint32_t(std::strtoul(seed_env, nullptr, 10)) : 20240611u;
  const std::vector<model_disc> discs = {make_disc(0), make_disc(1)};
  auto attempt = [&](const std::vector<call>& calls, size_t* at) {
    soak_run r(std::get<0>(GetParam()), discs, std::get<1>(GetParam()));
    try {
      return r.run_all(calls, at);
    } catch (const rig::guest_fault& e) {
      return std::string("guest fault: ") + e.what();
    }
  };
  std::vector<call> calls = make_calls(seed, n);
  size_t at = 0;
  std::string e = attempt(calls, &at);
  std::printf("[ soak     ] %s%s: %zu calls, seed %u: %s\n", rig::backend_name(std::get<0>(GetParam())),
              std::get<1>(GetParam()), n, seed, e.empty() ? "all agree" : "DIFFERS");
  if (e.empty()) return;
  // Shrink: keep the calls up to the failing one, then drop chunks, then
  // single calls, as long as the run still fails.
  calls.resize(std::min(calls.size(), at + 1));
  for (size_t chunk = calls.size() / 2; chunk >= 1; chunk /= 2)
    for (size_t i = 0; i + chunk <= calls.size();) {
      std::vector<call> shorter(calls.begin(), calls.begin() + long(i));
      shorter.insert(shorter.end(), calls.begin() + long(i + chunk), calls.end());
      size_t a = 0;
      if (!attempt(shorter, &a).empty())
        calls = shorter;
      else
        i += chunk;
    }
  size_t a = 0;
  std::string last = attempt(calls, &a);
  std::string seq;
  for (const call& c : calls)
    seq += fmt("\n  {%ld, ", c.kind, 0) + std::to_string(c.a) + ", " + std::to_string(c.b) + ", " +
           std::to_string(c.c) + ", " + std::to_string(c.d) + "}  // " + kind_name(c.kind);
  ADD_FAILURE() << "seed " << seed << ": " << e << "\nshortest failing sequence (" << calls.size()
                << " calls): " << last << seq;
}

}  // namespace
