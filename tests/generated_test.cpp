// Generated trees read back through DOS. A seed makes two directory trees
// with the shapes the program's shortcuts meet (directories whose records
// end just before, on and just after a sector boundary and grow past the
// two sectors where the bisection starts, directories that follow each
// other on the disc, the same deep names in several directories, 8.3 and
// long names, empty files and directories, names that sort before or
// behind all others). Each tree is recorded by xorriso and by genisoimage
// (in a flavour the seed picks) and by the rig's own builder, which adds
// what the tools cannot write: associated records beside their files and,
// with versions_listed_once, two versions of a name. The six discs go in
// and out of two units in random order (the first unit has two letters;
// the driver reports a change as "changed" or as "don't know", by seed);
// every directory of every disc is listed, every file read, looked up and
// found, directories asked about and entered by chdir and listed from
// there, and names that are not there asked for, in random order, each
// answer compared with the tree the disc was made from.
//
// The suite runs a few seeds. A long run:
//   VTX_GEN_SEEDS=150 VTX_GEN_FIRST_SEED=1 vtx-tests --gtest_filter='Generated*'
// prints, for each backend, the seeds, discs, DOS calls and disagreements
// (a failure names its seed; VTX_GEN_FIRST_SEED=N VTX_GEN_SEEDS=1 runs it
// again alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "rig/images/disc.h"
#include "rig/images/fixtures.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;

// A name recorded in two versions is listed once per DOS name, with the
// highest version's size and contents.
constexpr bool versions_listed_once = true;

unsigned env_number(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? unsigned(std::strtoul(v, nullptr, 10)) : fallback;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

// ---------------------------------------------------------------- the trees

struct gen_file {
  std::string name;  // as written into the tree (plain names in lower case)
  bool plain;        // a name every recorder keeps: letters and digits, 8.3
  std::string data;
  std::string older;   // the builder's disc: version 1 with these contents (none when empty)
  bool assoc = false;  // the builder's disc: an associated record in front of it
};

struct gen_dir {
  std::string name;  // lower case, 8.3, letters and digits
  int parent = -1;
  std::string path;  // DOS path below the root, "" for the root
  std::vector<int> subdirs;
  std::vector<gen_file> files;
};

struct gen_tree {
  int id = 0;
  std::vector<gen_dir> dirs;  // [0] the root
};

// Bytes that depend on the file's tree and path at every offset, so that a
// file served for another shows at its first byte (almost always).
std::string contents_for(uint64_t key, size_t n) {
  std::string s(n, '\0');
  uint64_t x = key;
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) {
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      x = z ^ (z >> 31);
    }
    s[i] = char(x >> (8 * (i % 8)));
  }
  return s;
}

uint64_t key_of(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ uint8_t(c)) * 1099511628211ull;
  return h;
}

// Records of "F0001.DAT;1" take 44 bytes: after "." and "..", 45 fill the
// first sector and 46 each further one. Up to two directories of a tree
// end around the end of their first to fourth sector (from the third on a
// lookup bisects).
size_t file_count(std::mt19937& rng, int& large_left) {
  unsigned kind = rng() % 8;
  if (kind == 0) return 0;
  if (kind < 5 || !large_left) return 1 + rng() % 8;
  --large_left;
  return 45 + 46 * (rng() % 4) + rng() % 7 - 3;
}

size_t file_size(std::mt19937& rng) {
  static const size_t sizes[] = {0, 1, 2, 33, 2047, 2048, 2049, 4096, 6145};
  return rng() % 3 ? rng() % 300 : sizes[rng() % std::size(sizes)];
}

gen_tree make_tree(std::mt19937& rng, int id, bool builder_extras) {
  gen_tree t;
  t.id = id;
  t.dirs.push_back({"", -1, "", {}, {}});
  // Names of one to eight characters: the path tables of two trees then
  // differ in where their records begin, not only in what they say.
  static const char* common[] = {"s", "sub", "deep", "datasets"};
  int counter = 0;  // below 90: "folder" and two digits still fit 8.3
  auto unique = [&] {
    static const char* stems[] = {"d", "dir", "folder"};
    return stems[rng() % std::size(stems)] + std::to_string(10 + counter++);
  };
  const int ndirs = 3 + int(rng() % 8);
  for (int k = 0; k < ndirs; ++k) {
    int parent = int(rng() % t.dirs.size());
    int depth = 0;
    for (int p = parent; p > 0; p = t.dirs[size_t(p)].parent) ++depth;
    if (depth >= 5) parent = 0;
    // Often one of a few names, so that several directories hold the same
    // deep names; never twice in one directory.
    std::string name = rng() % 2 ? common[rng() % std::size(common)] : unique();
    for (int s : t.dirs[size_t(parent)].subdirs)
      if (t.dirs[size_t(s)].name == name) name = unique();
    gen_dir d;
    d.name = name;
    d.parent = parent;
    d.path = t.dirs[size_t(parent)].path.empty() ? upper(name) : t.dirs[size_t(parent)].path + "\\" + upper(name);
    t.dirs.push_back(d);
    t.dirs[size_t(parent)].subdirs.push_back(int(t.dirs.size() - 1));
  }
  // Twins: a directory and one of its subdirectories named again below
  // another parent, so that two paths end in the same two names.
  auto add_dir = [&](int parent, const std::string& name) {
    gen_dir d;
    d.name = name;
    d.parent = parent;
    d.path = t.dirs[size_t(parent)].path.empty() ? upper(name) : t.dirs[size_t(parent)].path + "\\" + upper(name);
    t.dirs.push_back(d);
    t.dirs[size_t(parent)].subdirs.push_back(int(t.dirs.size() - 1));
    return int(t.dirs.size() - 1);
  };
  for (int twin = 0; twin < 2; ++twin) {
    int x = 1 + int(rng() % (t.dirs.size() - 1));
    if (t.dirs[size_t(x)].subdirs.empty()) continue;
    int y = t.dirs[size_t(x)].subdirs[rng() % t.dirs[size_t(x)].subdirs.size()];
    int p = int(rng() % t.dirs.size());
    // Six levels at most below the root: genisoimage without Rock Ridge
    // records a directory on the eighth level, the root counted, empty.
    int depth = 0;
    for (int a = p; a > 0; a = t.dirs[size_t(a)].parent) ++depth;
    bool fits = p != t.dirs[size_t(x)].parent && t.dirs[size_t(p)].path.size() < 30 && depth + 2 <= 6;
    for (int a = p; a > 0; a = t.dirs[size_t(a)].parent) fits = fits && a != x;
    for (int sib : t.dirs[size_t(p)].subdirs) fits = fits && t.dirs[size_t(sib)].name != t.dirs[size_t(x)].name;
    if (!fits) continue;
    std::string yname = t.dirs[size_t(y)].name;
    add_dir(add_dir(p, t.dirs[size_t(x)].name), yname);
  }
  int number = 0, large_left = 2;
  for (gen_dir& d : t.dirs) {
    // At most about 160 files a tree, so that a seed takes seconds.
    size_t n = std::min(file_count(rng, large_left), size_t(std::max(0, 160 - number)));
    std::set<std::string> names;
    // Names that sort before or behind every other, often: a directory
    // that follows another on the disc may hold a name the other lacks.
    static const char* edges[] = {"a.txt", "g.txt", "zzz.txt", "zzzzzzzz.zzz"};
    if (rng() % 2) {
      gen_file f{edges[rng() % std::size(edges)], true, {}, {}, false};
      f.data = contents_for(key_of(std::to_string(id) + ":" + d.path + "\\" + f.name), file_size(rng));
      names.insert(f.name);
      d.files.push_back(f);
    }
    for (size_t i = 0; i < n; ++i) {
      gen_file f;
      unsigned kind = rng() % 20;
      if (kind < 3) {
        f.name = "Long name " + std::to_string(number++) + " of the tree.text";
        f.plain = false;
      } else if (kind == 3) {
        // Short, but with characters DOS does not take in a name; the
        // relaxed flavours keep them.
        f.name = (rng() % 2 ? "b[" : "c+") + std::to_string(number++) + ".txt";
        f.plain = false;
      } else {
        char b[16];
        static const char* exts[] = {".dat", ".txt", ""};
        std::snprintf(b, sizeof b, "f%04d%s", number++, exts[rng() % 3]);
        f.name = b;
        f.plain = true;
      }
      if (!names.insert(f.name).second) continue;
      std::string where = std::to_string(id) + ":" + d.path + "\\" + f.name;
      f.data = contents_for(key_of(where), file_size(rng));
      if (builder_extras && f.plain) {
        f.assoc = rng() % 10 == 0;
        if (versions_listed_once && rng() % 10 == 0) f.older = contents_for(key_of(where + ";1"), file_size(rng));
      }
      d.files.push_back(f);
    }
  }
  return t;
}

std::vector<rig::tree_entry> tree_entries(const gen_tree& t) {
  std::vector<rig::tree_entry> v;
  for (const gen_dir& d : t.dirs) {
    std::string at;
    for (int p = int(&d - t.dirs.data()); p > 0; p = t.dirs[size_t(p)].parent) at = t.dirs[size_t(p)].name + "/" + at;
    if (!at.empty() && d.subdirs.empty() && d.files.empty()) v.push_back({at, ""});  // an empty directory
    for (const gen_file& f : d.files) v.push_back({at + f.name, f.data});
  }
  return v;
}

// The identifier's name part, extension and version, as ISO 9660 orders
// records: name and extension each as if padded with blanks, then the
// higher version first, an associated record before the file.
struct iso_key {
  std::string name, ext;
  int version;
  bool assoc;
  bool operator<(const iso_key& o) const {
    size_t w = std::max(name.size(), o.name.size());
    std::string a = name + std::string(w - name.size(), ' '), b = o.name + std::string(w - o.name.size(), ' ');
    if (a != b) return a < b;
    w = std::max(ext.size(), o.ext.size());
    a = ext + std::string(w - ext.size(), ' '), b = o.ext + std::string(w - o.ext.size(), ' ');
    if (a != b) return a < b;
    if (version != o.version) return version > o.version;
    return assoc && !o.assoc;
  }
};
iso_key key_for(const std::string& id, bool assoc) {
  std::string base = id.substr(0, id.find(';'));
  int version = id.find(';') == std::string::npos ? 1 : std::atoi(id.c_str() + id.find(';') + 1);
  size_t dot = base.find('.');
  return {base.substr(0, dot), dot == std::string::npos ? "" : base.substr(dot + 1), version, assoc};
}

iso_node builder_dir(const gen_tree& t, int k) {
  const gen_dir& d = t.dirs[size_t(k)];
  std::vector<std::pair<iso_key, iso_node>> kids;
  for (int s : d.subdirs) kids.push_back({key_for(upper(t.dirs[size_t(s)].name), false), builder_dir(t, s)});
  for (const gen_file& f : d.files) {
    const std::string name = f.plain ? upper(f.name) : f.name;
    const std::string id = name + (f.older.empty() ? ";1" : ";2");
    kids.push_back({key_for(id, false), iso_node::file(id, f.data)});
    if (!f.older.empty()) kids.push_back({key_for(name + ";1", false), iso_node::file(name + ";1", f.older)});
    if (f.assoc) {
      iso_node a = iso_node::file(id, "the associated record of " + f.name);
      a.flags = 0x04;
      kids.push_back({key_for(id, true), a});
    }
  }
  std::stable_sort(kids.begin(), kids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<iso_node> nodes;
  for (auto& [key, n] : kids) nodes.push_back(std::move(n));
  return iso_node::directory(upper(d.name), std::move(nodes));
}

struct tool_flavour {
  const char* name;
  std::vector<std::string> args;
};
const tool_flavour flavours[] = {
    {"plain", {"--norock"}},
    {"without versions", {"--norock", "-N"}},
    {"relaxed, lower case", {"-l", "-relaxed-filenames", "-allow-lowercase", "--norock"}},
    {"level 3", {"-iso-level", "3", "--norock"}},
    {"Rock Ridge and Joliet", {"-R", "-J"}},
};
// genisoimage writes no Rock Ridge unless told and knows no --norock.
std::vector<std::string> for_genisoimage(std::vector<std::string> a) {
  a.erase(std::remove(a.begin(), a.end(), std::string("--norock")), a.end());
  return a;
}

struct gen_disc {
  std::string what;
  const gen_tree* tree;
  std::shared_ptr<const rig::disc> disc;
};

// ---------------------------------------------------------------- the walk

// What one disc has shown so far: the listing of each directory as first
// seen, and which file each name that is not the tree's own stands for.
struct disc_state {
  const gen_disc* d;
  std::map<int, std::vector<rig::found_file>> listing;  // by directory
  std::map<std::string, std::string> alias_data;        // "DIR\NAME" -> contents read
  std::map<int, std::multiset<std::string>> unclaimed;  // contents of the files with tree names not kept
  struct task {
    int kind;  // 0 list, 1 read, 2 attributes, 3 find, 4 chdir and list, 5 missing names
    int dir;
    std::string name;  // as listed (1 to 3); empty for the directory itself (2)
  };
  std::vector<task> todo;
};

class walker {
 public:
  walker(rig::pc& p, rig::cdrom_driver& drv, unsigned seed) : drv_(drv), dos_(p), rng_(seed) {}

  unsigned calls = 0, disagreements = 0;

  // How the driver reports a change: "changed"; "don't know" once after
  // it, then "unchanged"; "don't know" always.
  enum class reports { changed, dont_know_once, dont_know_always };

  void run(std::vector<disc_state>& discs, reports how) {
    const bool dont_know = how != reports::changed;
    std::vector<int> in = {0, 1};  // disc index in each unit
    for (int u = 0; u < 2; ++u) {
      drv_.unit(u).insert(discs[size_t(in[size_t(u)])].d->disc);
      if (how == reports::dont_know_always) drv_.unit(u).steady_media = rig::media_report::dont_know;
    }
    for (disc_state& s : discs) s.todo.push_back({0, 0, ""});
    for (size_t step = 0; step < 200000; ++step) {
      int u = int(rng_() % 2);
      disc_state& s = discs[size_t(in[size_t(u)])];
      bool swap = rng_() % 40 == 0 || s.todo.empty();
      if (swap) {
        std::vector<int> free;
        for (int k = 0; k < int(discs.size()); ++k)
          if (k != in[0] && k != in[1] && (!discs[size_t(k)].todo.empty() || rng_() % 4 == 0)) free.push_back(k);
        if (free.empty()) {
          if (discs[size_t(in[0])].todo.empty() && discs[size_t(in[1])].todo.empty()) break;
          continue;
        }
        in[size_t(u)] = free[rng_() % free.size()];
        drv_.unit(u).insert(discs[size_t(in[size_t(u)])].d->disc);
        if (dont_know) drv_.unit(u).next_media = rig::media_report::dont_know;
        continue;
      }
      size_t pick = rng_() % s.todo.size();
      disc_state::task t = s.todo[pick];
      s.todo[pick] = s.todo.back();
      s.todo.pop_back();
      // Unit 0 has two letters, D: and F:; unit 1 has E:.
      std::string letter = u ? "E:" : rng_() % 2 ? "D:" : "F:";
      do_task(s, t, letter);
    }
    for (const disc_state& s : discs) check(s.todo.empty(), s.d->what + ": not walked to the end");
  }

 private:
  void check(bool ok, const std::string& what) {
    if (ok) return;
    ++disagreements;
    ADD_FAILURE() << what;
  }

  static std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "\\" + name;
  }

  std::vector<rig::found_file> list(const std::string& pattern) {
    auto v = dos_.list(pattern, 0x16);
    calls += unsigned(v.size() + 1);
    return v;
  }

  // A whole file by handle, in reads of random lengths; nullopt-like
  // (ok false) when it does not open.
  rig::dos_value<std::string> read_whole(const std::string& path) {
    rig::dos_value<std::string> out;
    auto h = dos_.open(path);
    ++calls;
    if (!h.ok) {
      out.ok = false, out.error = h.error;
      return out;
    }
    // A byte alone, then pieces that end inside, on and beyond sector ends.
    static const uint32_t pieces[] = {1, 511, 2047, 2048, 3000, rig::dos_api::read_chunk};
    for (bool first = true;; first = false) {
      uint32_t want = pieces[first ? rng_() % std::size(pieces) : 1 + rng_() % (std::size(pieces) - 1)];
      auto r = dos_.read(h.value, want);
      calls += 1 + unsigned(r.value.size() / rig::dos_api::read_chunk);
      if (!r.ok) {
        out.ok = false, out.error = r.error;
        break;
      }
      out.value.append(r.value.begin(), r.value.end());
      if (r.value.size() < want) break;
    }
    dos_.close(h.value);
    ++calls;
    return out;
  }

  const gen_file* tree_file(const gen_dir& d, const std::string& dos_name) {
    for (const gen_file& f : d.files)
      if (f.plain && upper(f.name) == dos_name) return &f;
    return nullptr;
  }
  int tree_subdir(const gen_tree& t, const gen_dir& d, const std::string& dos_name) {
    for (int s : d.subdirs)
      if (upper(t.dirs[size_t(s)].name) == dos_name) return s;
    return -1;
  }

  // A listing of directory k against the tree, or against its first
  // listing when it was listed before.
  void compare_listing(disc_state& s, int k, const std::vector<rig::found_file>& got, const std::string& where) {
    const gen_tree& t = *s.d->tree;
    const gen_dir& d = t.dirs[size_t(k)];
    auto seen = s.listing.find(k);
    if (seen != s.listing.end()) {
      bool same = got.size() == seen->second.size();
      for (size_t i = 0; same && i < got.size(); ++i)
        same = got[i].name == seen->second[i].name && got[i].size == seen->second[i].size &&
               got[i].attr == seen->second[i].attr;
      check(same, where + ": listed otherwise than before");
      return;
    }
    std::set<std::string> names;
    std::multiset<size_t> unknown_sizes, want_unknown_sizes;
    size_t dots = 0, unknown = 0;
    for (const rig::found_file& f : got) {
      check(names.insert(f.name).second, where + ": " + f.name + " listed twice");
      if (f.name == "." || f.name == "..") {
        ++dots;
        check(f.attr == 0x10, where + ": " + f.name + " not a directory");
        continue;
      }
      if (tree_subdir(t, d, f.name) >= 0) {
        check(f.attr == 0x10, where + ": " + f.name + " not listed as a directory");
        continue;
      }
      if (const gen_file* tf = tree_file(d, f.name)) {
        check(f.attr == 0x01 && f.size == tf->data.size(),
              where + ": " + f.name + " size " + std::to_string(f.size) + ", want " + std::to_string(tf->data.size()));
        continue;
      }
      ++unknown;
      unknown_sizes.insert(f.size);
      check(f.attr == 0x01, where + ": " + f.name + " not in the tree, and not a file");
      check(f.name.find_first_of(" \"*+,/:;<=>?[\\]|") == std::string::npos,
            where + ": " + f.name + " DOS cannot open");
    }
    check(dots == 2, where + ": " + std::to_string(dots) + " of . and ..");
    for (int sub : d.subdirs) check(names.count(upper(t.dirs[size_t(sub)].name)) == 1, where + ": a directory missing");
    std::multiset<std::string>& un = s.unclaimed[k];
    for (const gen_file& f : d.files) {
      if (f.plain) {
        check(names.count(upper(f.name)) == 1, where + ": " + upper(f.name) + " missing");
      } else {
        want_unknown_sizes.insert(f.data.size());
        un.insert(f.data);
      }
    }
    check(unknown_sizes == want_unknown_sizes,
          where + ": " + std::to_string(unknown) + " names not the tree's own, sizes other than its long names'");
    s.listing[k] = got;
    // Everything listed is visited later, in random order.
    for (const rig::found_file& f : got) {
      if (f.name == "." || f.name == "..") continue;
      int sub = tree_subdir(t, d, f.name);
      if (sub >= 0) {
        s.todo.push_back({0, sub, ""});
        s.todo.push_back({2, sub, ""});
        if (rng_() % 2) s.todo.push_back({4, sub, ""});
        continue;
      }
      s.todo.push_back({1, k, f.name});
      if (rng_() % 4 == 0) s.todo.push_back({2, k, f.name});
      if (rng_() % 4 == 0) s.todo.push_back({3, k, f.name});
    }
    s.todo.push_back({5, k, ""});
  }

  // What the listed name of directory k stands for: the tree's file, or a
  // file whose name the disc does not keep (the same one at every read).
  void compare_read(disc_state& s, int k, const std::string& name, const rig::dos_value<std::string>& r,
                    const std::string& where) {
    const gen_dir& d = s.d->tree->dirs[size_t(k)];
    check(r.ok, where + ": error " + std::to_string(r.error));
    if (!r.ok) return;
    if (const gen_file* f = tree_file(d, name)) {
      check(r.value == f->data, where + ": other contents (" + std::to_string(r.value.size()) + " bytes, want " +
                                    std::to_string(f->data.size()) + ")");
      return;
    }
    std::string key = join(d.path, name);
    auto was = s.alias_data.find(key);
    if (was != s.alias_data.end()) {
      check(r.value == was->second, where + ": other contents than at its first read");
      return;
    }
    auto& un = s.unclaimed[k];
    auto it = un.find(r.value);
    check(it != un.end(), where + ": contents of no file of the directory not read under another name");
    if (it != un.end()) un.erase(it);
    s.alias_data[key] = r.value;
  }

  void do_task(disc_state& s, const disc_state::task& t, const std::string& letter) {
    const gen_tree& tree = *s.d->tree;
    const gen_dir& d = tree.dirs[size_t(t.dir)];
    const std::string dir = letter + "\\" + d.path, base = d.path.empty() ? letter + "\\" : dir + "\\";
    const std::string where = s.d->what + " on " + letter + " " + base + t.name;
    switch (t.kind) {
      case 0:
        compare_listing(s, t.dir, list(base + "*.*"), where);
        break;
      case 1:
        compare_read(s, t.dir, t.name, read_whole(base + t.name), where);
        break;
      case 2: {
        auto a = dos_.getattr(t.name.empty() ? dir : base + t.name);
        ++calls;
        check(a.ok && a.value == (t.name.empty() ? 0x10 : 0x01),
              where + ": attributes " + std::to_string(a.value) + ", error " + std::to_string(a.error));
        // A directory asked about, then one of its subdirectories listed
        // through it, as a program that checks a path before it goes in.
        if (t.name.empty() && !d.subdirs.empty()) {
          int sub = d.subdirs[rng_() % d.subdirs.size()];
          compare_listing(s, sub, list(dir + "\\" + upper(tree.dirs[size_t(sub)].name) + "\\*.*"),
                          where + " then below");
        }
        break;
      }
      case 3: {
        auto f = dos_.find_first(base + t.name, 0);
        ++calls;
        check(f.ok && f.value.name == t.name, where + ": find first gave " + (f.ok ? f.value.name : "an error"));
        if (f.ok) {
          const gen_file* tf = tree_file(d, t.name);
          auto al = s.alias_data.find(join(d.path, t.name));
          if (tf) check(f.value.size == tf->data.size(), where + ": found with another size");
          if (al != s.alias_data.end()) check(f.value.size == al->second.size(), where + ": found with another size");
        }
        break;
      }
      case 4: {
        auto c = dos_.chdir(dir);
        ++calls;
        check(c.ok, where + ": chdir, error " + std::to_string(c.error));
        if (!c.ok) break;
        compare_listing(s, t.dir, list(letter + "*.*"), where + " (from its own directory)");
        const auto& l = s.listing[t.dir];
        std::vector<const rig::found_file*> files;
        for (const auto& f : l)
          if (!(f.attr & 0x10)) files.push_back(&f);
        if (!files.empty()) {
          const std::string& name = files[rng_() % files.size()]->name;
          compare_read(s, t.dir, name, read_whole(letter + name), where + name + " (from its own directory)");
        }
        check(dos_.chdir(letter + "\\").ok, where + ": chdir back to the root");
        ++calls;
        break;
      }
      case 5: {
        // Names the directory does not hold: before its first name, behind
        // its last, between two; and a directory on the way that is not there.
        std::vector<std::string> missing = {"A.TXT", "G.TXT", "ZZZ.TXT", "ZZZZZZZZ.ZZZ"};
        for (const gen_file& f : d.files)
          if (f.plain && f.name[0] == 'f') missing.push_back(upper(f.name).substr(0, 5) + "Z.DAT");
        const auto& l = s.listing[t.dir];
        for (const std::string& m : missing) {
          bool there = false;
          for (const auto& f : l) there |= f.name == m;
          if (there) continue;
          // Half the time from the directory's last sector: its last name
          // looked up just before.
          if (rng_() % 2 && !l.empty()) {
            dos_.getattr(base + l.back().name);
            ++calls;
          }
          auto a = dos_.getattr(base + m);
          auto f = dos_.find_first(base + m, 0);
          calls += 2;
          check(!a.ok && a.error == 2,
                where + m + ": attributes of a name not there, error " + std::to_string(a.error));
          check(!f.ok && f.error == 18, where + m + ": found a name not there: " + f.value.name);
        }
        auto o = dos_.open(base + "NODIR\\F.TXT");
        ++calls;
        check(!o.ok && o.error == 3, where + "NODIR\\F.TXT: error " + std::to_string(o.error));
        break;
      }
    }
  }

  rig::cdrom_driver& drv_;
  rig::dos_api dos_;
  std::mt19937 rng_;
};

struct totals {
  unsigned seeds = 0, discs = 0, calls = 0, disagreements = 0;
};

// One seed: two trees, six discs, one walk.
void run_seed(rig::pc_config cfg, const rig::temp_dir& tmp, unsigned seed, totals& sum) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<gen_tree> trees;
  for (int i = 0; i < 2; ++i) trees.push_back(make_tree(rng, i, true));
  std::vector<gen_disc> discs;
  for (const gen_tree& t : trees) {
    std::string tag = std::to_string(seed) + "_" + std::to_string(t.id);
    std::vector<rig::tree_entry> entries = tree_entries(t);
    const tool_flavour& fx = flavours[rng() % std::size(flavours)];
    const tool_flavour& fg = flavours[rng() % std::size(flavours)];
    std::string x = rig::make_xorriso_iso(tmp, "x" + tag + ".iso", entries, "GENX" + tag, fx.args);
    std::string g = rig::make_genisoimage_iso(tmp, "g" + tag + ".iso", entries, "GENG" + tag, for_genisoimage(fg.args));
    discs.push_back({"tree " + std::to_string(t.id) + ", xorriso " + fx.name, &t, rig::open_iso(x)});
    discs.push_back({"tree " + std::to_string(t.id) + ", genisoimage " + fg.name, &t, rig::open_iso(g)});
    rig::iso_options o;
    o.sort_entries = false;  // in the order builder_dir gives, as ISO 9660 orders versions
    o.volume_id = "GENB" + tag;
    discs.push_back({"tree " + std::to_string(t.id) + ", the rig's builder", &t,
                     rig::make_iso_disc(rig::build_iso(builder_dir(t, 0), o).bytes)});
  }
  std::vector<disc_state> states;
  for (const gen_disc& d : discs) states.push_back({&d, {}, {}, {}, {}});
  rig::pc p(cfg);
  auto& drv = p.add_cdrom("MSCD001", 2);
  ASSERT_EQ(p.run("/D:MSCD001 /N:3").exit_code, 0);
  walker w(p, drv, seed * 7919u + 17u);
  w.run(states, walker::reports(seed % 3));
  for (const disc_state& s : states)
    for (const auto& [k, left] : s.unclaimed)
      if (!left.empty()) {
        ++w.disagreements;
        ADD_FAILURE() << s.d->what << ": a file of \\" << s.d->tree->dirs[size_t(k)].path
                      << " never read under any listed name";
      }
  ++sum.seeds;
  sum.discs += unsigned(discs.size());
  sum.calls += w.calls;
  sum.disagreements += w.disagreements;
}

class Generated : public on_both {};
VTX_ON_BOTH(Generated);

TEST_P(Generated, EveryDiscReadsBackAsTheTreeItWasMadeFrom) {
  const unsigned seeds = env_number("VTX_GEN_SEEDS", 3), first = env_number("VTX_GEN_FIRST_SEED", 1);
  rig::temp_dir tmp;
  totals sum;
  for (unsigned seed = first; seed < first + seeds; ++seed) {
    run_seed(config({6, 22, 'H'}), tmp, seed, sum);
    if (HasFatalFailure()) break;
  }
  std::printf("[ generated] %s: seeds %u (from %u), discs %u, calls %u, disagreements %u\n",
              rig::backend_name(GetParam()), sum.seeds, first, sum.discs, sum.calls, sum.disagreements);
  EXPECT_EQ(sum.disagreements, 0u);
}

}  // namespace
