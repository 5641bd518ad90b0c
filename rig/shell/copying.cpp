// The copy commands: TYPE (to the console), COPY and XCOPY (to host files
// and folders), each reading files through DOS's handle calls as the
// version's own command would (COMMAND.COM 4.00's extended open and
// extended-attribute questions), with the progress line of long copies; and
// the comparison of copied files with a disc's source tree.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>

#include "rig/shell/common.h"

namespace rig {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- TYPE

bool shell::cmd_type(const std::vector<std::string>& args) {
  if (args.empty()) {
    out_ << "Required parameter missing\n";
    return false;
  }
  // A file that fails does not stop the ones after it, but it makes the whole command return
  // false.
  bool ok = true;
  for (const auto& a : args) {
    if (wild(a)) {
      out_ << "Invalid filename or file not found\n";
      ok = false;
      continue;
    }
    auto h = open_for(a);
    if (!h.ok) {
      // fail_with stands before ok so that it still runs when an earlier file has already failed.
      ok = fail_with(drive_of(a)) && ok;
      continue;
    }
    if (!ask_ext_attr(h.value, ea_use::type)) {
      // The error is handled before the close, which is a DOS call of its own.
      ok = fail_with(drive_of(a)) && ok;
      api_.close(h.value);
      continue;
    }
    for (;;) {
      auto got = api_.read(h.value, dos_api::read_chunk);
      if (!got.ok) {
        ok = fail_with(drive_of(a)) && ok;
        break;
      }
      std::string text(got.value.begin(), got.value.end());
      // TYPE stops at an end-of-file mark, as DOS's does.
      size_t eof = text.find('\x1A');
      // Without a mark, find gives npos and substr returns the whole chunk; "AB", 1Ah, "CD" prints
      // "AB".
      say(text.substr(0, eof));
      // A short chunk is the end of the file. A file whose length is an exact multiple of the
      // chunk takes one more read, which returns nothing.
      if (eof != std::string::npos || got.value.size() < dos_api::read_chunk) break;
    }
    api_.close(h.value);
  }
  return ok;
}

// ---------------------------------------------------------------- COPY, XCOPY

struct shell::copy_stats {
  // Totals of one COPY or XCOPY command, shared by all its files. The driver logs also hold
  // requests of earlier commands, so the count at the start is kept to be subtracted; shown tells
  // whether there is a progress line to erase.
  uint64_t bytes = 0, files = 0;
  size_t requests_at_start = 0;
  bool shown = false;
};

namespace {
// Counts the requests to every CD-ROM driver of the PC, not just the one being copied from.
size_t driver_requests(pc& p) {
  size_t n = 0;
  for (auto& d : p.cdroms()) n += d->log.size();
  return n;
}
}  // namespace

// With last set, it erases the line instead of drawing it. Callers do that before printing other
// text, which would otherwise run into the progress line; erasing twice does no harm.
void shell::progress(copy_stats& st, bool last) {
  if (!cfg_.progress) return;
  if (last) {
    if (st.shown) out_ << "\r" << std::string(79, ' ') << "\r" << std::flush;
    return;
  }
  // Only long copies: a few small files are done before anyone could read it.
  if (st.bytes < (256u << 10) && st.files < 20) return;
  size_t req = driver_requests(p_) - st.requests_at_start;
  std::string line =
      "  " + commas(st.bytes) + " bytes, " + commas(st.files) + " file(s), " + commas(req) + " driver requests";
  // Skipped while no request has been made, which would divide by zero. 1,048,576 bytes in 32
  // requests show as 32,768 per request.
  if (req) line += ", " + commas(st.bytes / req) + " bytes per request";
  // Padding to 79 columns wipes the remains of a longer earlier line, and staying below 80 keeps
  // the cursor from wrapping on an 80-column screen.
  out_ << "\r" << pad_right(line.substr(0, 79), 79) << std::flush;
  st.shown = true;
}

bool shell::dos4_command() const {
  const dos_config& c = p_.kernel().config();
  return c.major == 4 && c.flavour == kernel_flavour::msdos;
}

dos_value<uint16_t> shell::open_for(const std::string& path) {
  if (!dos4_command()) return api_.open(path, 0);
  // Mode 0 opens for reading, and action 1 opens an existing file but fails for a missing one, so
  // nothing is created.
  auto x = api_.ext_open(path, 0x0000, 0x0001);
  // Success or failure is taken over from the extended open; of its value only the handle is kept.
  dos_value<uint16_t> v{x};
  v.value = x.value.handle;
  return v;
}

// TYPE asks and stops on an error; COPY asks the size (SI = FFFFh, CX = 0)
// and stops on an error; XCOPY asks the size without looking at the carry,
// then all the attributes, and stops on an error. Other shells do not ask.
bool shell::ask_ext_attr(uint16_t handle, ea_use use) {
  if (!dos4_command()) return true;
  auto size = api_.ext_attr(handle, 2, 0);
  if (use != ea_use::xcopy) return size.ok;
  // The size asked for is capped at 512 bytes: an answer of 700 asks for 512, and a failed size
  // question asks for 0. Only the second call decides the result.
  uint16_t n = size.ok ? std::min<uint16_t>(size.value, 0x200) : 0;
  return api_.ext_attr(handle, 2, n).ok;
}

bool shell::copy_file(const std::string& src, const std::string& dst, copy_stats& st, bool xcopy) {
  // Each file copied has the command's step budget afresh: a copy of many
  // files is long but ends; only a walk that never ends must be stopped.
  p_.mach().steps_run = 0;
  auto h = open_for(src);
  if (!h.ok) return fail_with(drive_of(src));
  if (!ask_ext_attr(h.value, xcopy ? ea_use::xcopy : ea_use::copy)) {
    // error_text is given no error code, so the text is fetched before the close makes another DOS
    // call.
    std::string msg = error_text(drive_of(src));
    api_.close(h.value);
    progress(st, true);
    out_ << msg << "\n";
    return false;
  }
  // Opening truncates the host file, so it waits until DOS has accepted the source; a source that
  // cannot be opened leaves an existing host file as it was.
  std::ofstream f(dst, std::ios::binary | std::ios::trunc);
  if (!f) {
    api_.close(h.value);
    out_ << "vantorix-sim: cannot write '" << dst << "': " << std::strerror(errno) << "\n";
    return false;
  }
  for (;;) {
    auto got = api_.read(h.value, dos_api::read_chunk);
    if (!got.ok) {
      std::string msg = error_text(drive_of(src));
      api_.close(h.value);
      // The host file is closed before it is removed, so a read error leaves no partial copy
      // behind. Its bytes stay in st.bytes, but the file is not counted.
      f.close();
      std::error_code ec;
      fs::remove(dst, ec);
      progress(st, true);
      out_ << msg << "\n";
      return false;
    }
    // A failed write is not noticed here: the stream keeps its error state, and the test after the
    // close reports it along with a failed final flush.
    f.write(reinterpret_cast<const char*>(got.value.data()), std::streamsize(got.value.size()));
    st.bytes += got.value.size();
    progress(st, false);
    if (got.value.size() < dos_api::read_chunk) break;
  }
  api_.close(h.value);
  f.close();
  if (!f) {
    out_ << "vantorix-sim: cannot write '" << dst << "'\n";
    return false;
  }
  // Counted before the progress call, so that the twentieth file already meets its limit.
  ++st.files;
  progress(st, false);
  return true;
}

// MD, RD, DEL and REN on a DOS path: the one INT 21h call each makes, and
// DOS's message when it fails ("Access denied" on a CD-ROM drive).
bool shell::cmd_change(const std::string& cmd, const std::vector<std::string>& args) {
  size_t want = cmd[0] == 'R' && cmd[1] == 'E' ? 2 : 1;
  if (args.size() != want) {
    out_ << (args.size() < want ? "Required parameter missing\n" : "Too many parameters - " + args[want] + "\n");
    return false;
  }
  // REN's new name is a name in the old one's directory.
  std::string to = want == 2 ? args[1] : "";
  if (want == 2 && to.find_first_of(":\\") == std::string::npos) {
    size_t cut = args[0].find_last_of(":\\");
    to = (cut == std::string::npos ? "" : args[0].substr(0, cut + 1)) + to;
  }
  dos_result r = cmd[0] == 'M'                    ? api_.mkdir(args[0])
                 : cmd[0] == 'D' || cmd[0] == 'E' ? api_.unlink(args[0])
                 : cmd[1] == 'E'                  ? api_.rename(args[0], to)
                                                  : api_.rmdir(args[0]);
  if (r.ok) return true;
  return fail_with(drive_of(args[0]));
}

// COPY onto a DOS drive: the file is created there first (3Ch), as COPY
// does; a CD-ROM drive refuses that with "access denied" and nothing is
// written. The rig's DOS has no drive of its own that takes files.
bool shell::copy_to_dos(const std::string& from, const std::string& to) {
  std::string name = from.substr(from.find_last_of("/\\:") + 1);
  std::string dest = to;
  auto a = api_.getattr(to);
  if ((a.ok && (a.value & attr_dir)) || to.back() == '\\' || to.back() == ':')
    dest = join_path(to.back() == '\\' || to.back() == ':' ? to.substr(0, to.size() - 1) : to, upper(name));
  auto h = api_.create(dest, 0);
  if (h.ok) {
    api_.close(h.value);
    out_ << "vantorix-sim: writing to a DOS drive is not modelled\n";
    return false;
  }
  out_ << error_text(drive_of(dest)) << " - " << dest << "\n" << std::string(8, ' ') << "0 file(s) copied\n";
  return false;
}

bool shell::cmd_copy(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  for (const auto& a : args)
    if (!switch_word(a)) paths.push_back(a);
  if (paths.size() != 2) {
    out_ << (paths.size() < 2 ? "Required parameter missing\n" : "Too many parameters - " + paths[2] + "\n");
    return false;
  }
  if (paths[1].size() >= 2 && paths[1][1] == ':' && std::isalpha(uint8_t(paths[1][0])))
    return copy_to_dos(paths[0], paths[1]);
  target t;
  if (!resolve(paths[0], t)) return false;
  std::vector<found_file> found;
  if (!find_all(t.pattern(), 0, found, false)) return false;
  std::erase_if(found, [](const found_file& f) { return (f.attr & attr_dir) != 0; });
  if (found.empty()) {
    out_ << "File not found - " << paths[0] << "\n";
    return false;
  }
  std::error_code ec;
  bool into_dir = fs::is_directory(paths[1], ec);
  if (!into_dir && (found.size() > 1 || wild(t.name) || !t.named)) {
    out_ << "vantorix-sim: '" << paths[1] << "' is not a directory of the host\n";
    return false;
  }
  copy_stats st;
  st.requests_at_start = driver_requests(p_);
  bool ok = true;
  for (const auto& f : found) {
    std::string src = join_path(t.dir, f.name);
    std::string dst = into_dir ? (fs::path(paths[1]) / f.name).string() : paths[1];
    if (found.size() > 1) {
      progress(st, true);
      out_ << src << "\n";
    }
    if (!copy_file(src, dst, st)) {
      ok = false;
      break;
    }
  }
  progress(st, true);
  out_ << std::string(8, ' ') << st.files << " file(s) copied\n";
  return ok;
}

bool shell::xcopy_dir(const std::string& dir, const std::string& name, const std::string& host, bool sub,
                      bool empty_dirs, copy_stats& st) {
  std::vector<found_file> all;
  // 06h adds hidden and system files to the search.
  if (!find_all(join_path(dir, name), 0x06, all, true)) return false;
  bool made = false;
  // The host directory is made when its first file is about to be copied, so /S leaves no empty
  // ones. Missing parents are made as well: a directory that holds only subdirectories appears as
  // soon as one of them has a file. An existing directory is not an error, hence the test of ec
  // and not of the result.
  auto make = [&]() -> bool {
    if (made) return true;
    std::error_code ec;
    fs::create_directories(host, ec);
    if (ec) {
      progress(st, true);
      out_ << "vantorix-sim: cannot make directory '" << host << "': " << ec.message() << "\n";
      return false;
    }
    made = true;
    return true;
  };
  if (empty_dirs && !make()) return false;
  for (const auto& f : all) {
    if (f.attr & attr_dir) continue;
    if (!make()) return false;
    std::string src = join_path(dir, f.name);
    progress(st, true);
    out_ << src << "\n";
    if (!copy_file(src, (fs::path(host) / f.name).string(), st, true)) return false;
  }
  if (!sub) return true;
  std::vector<found_file> dirs;
  // A second search with *.* is needed because the name pattern applies to files only: with *.TXT,
  // a directory DOCS must still be entered.
  if (!find_all(join_path(dir, "*.*"), 0x16, dirs, true)) return false;
  // The "." and ".." entries are passed over, since following them would recurse without end.
  for (const auto& d : dirs)
    if ((d.attr & attr_dir) && !dot_entry(d))
      if (!xcopy_dir(join_path(dir, d.name), name, (fs::path(host) / d.name).string(), sub, empty_dirs, st))
        return false;
  return true;
}

bool shell::cmd_xcopy(const std::vector<std::string>& args) {
  bool sub = false, empty_dirs = false;
  std::vector<std::string> paths;
  // /E implies /S. Only two-character words count as switches, so a host path such as "/tmp/out"
  // is taken as a path, while "/X" is refused.
  for (const auto& a : args) {
    if (a == "/S")
      sub = true;
    else if (a == "/E")
      sub = empty_dirs = true;
    else if (a[0] == '/' && a.size() == 2) {
      out_ << "Invalid switch - " << a << "\n";
      return false;
    } else
      paths.push_back(a);
  }
  if (paths.size() != 2) {
    out_ << (paths.size() < 2 ? "Required parameter missing\n" : "Too many parameters - " + paths[2] + "\n");
    return false;
  }
  target t;
  if (!resolve(paths[0], t)) return false;
  std::error_code ec;
  // A destination that does not exist is accepted, because xcopy_dir makes it on demand.
  if (fs::exists(paths[1], ec) && !fs::is_directory(paths[1], ec)) {
    out_ << "vantorix-sim: '" << paths[1] << "' is not a directory of the host\n";
    return false;
  }
  copy_stats st;
  st.requests_at_start = driver_requests(p_);
  bool ok = xcopy_dir(t.dir, t.name, paths[1], sub, empty_dirs, st);
  progress(st, true);
  // Reserved for a walk that succeeded without copying a file; a walk that failed does not get
  // this message too.
  if (ok && st.files == 0) {
    out_ << "File not found - " << paths[0] << "\n";
    ok = false;
  }
  out_ << st.files << " file(s) copied\n";
  return ok;
}

// ---------------------------------------------------------------- comparing copies

std::vector<std::string> compare_tree(const iso_node& tree, const std::string& host_dir) {
  // An empty result means that the files agree. The first pass looks for each file of the disc on
  // the host, and the second looks for host files that the disc does not have. Directories are not
  // compared themselves, so a missing empty one goes unreported.
  std::vector<std::string> diffs;
  std::set<std::string> expected;
  // A lambda cannot name itself, so it receives itself as a parameter in order to recurse.
  auto walk = [&](auto& self, const iso_node& n, const fs::path& at) -> void {
    for (const auto& c : n.children) {
      fs::path p = at / c.name;
      if (c.dir) {
        self(self, c, p);
        continue;
      }
      // Recorded before the file is opened, so one that exists but cannot be read is reported as
      // missing and not as extra too. These paths and those of the second pass both start from
      // host_dir as given, so their spellings match.
      expected.insert(p.string());
      std::ifstream f(p, std::ios::binary);
      if (!f) {
        diffs.push_back("missing " + p.string());
        continue;
      }
      std::vector<uint8_t> got(std::istreambuf_iterator<char>(f), {});
      if (got != c.data)
        diffs.push_back(p.string() + " differs (" + std::to_string(got.size()) + " bytes, the disc's has " +
                        std::to_string(c.data.size()) + ")");
    }
  };
  walk(walk, tree, fs::path(host_dir));
  std::error_code ec;
  // If host_dir cannot be opened, ec ends the loop at once; the first pass has already listed the
  // disc's files as missing.
  for (auto it = fs::recursive_directory_iterator(host_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && !expected.count(it->path().string())) diffs.push_back("extra " + it->path().string());
  return diffs;
}

}  // namespace rig
