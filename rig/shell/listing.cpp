// The listing commands: DIR (with /S, /W and /B), VOL, TRUENAME, ATTRIB and
// TREE (with /F), each listing what DOS's searches find.
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "rig/shell/common.h"

namespace rig {

namespace {

// "03-21-96  10:15a" from DOS's date and time words.
std::string dos_stamp(uint16_t date, uint16_t time) {
  // The date word holds years since 1980 in its top 7 bits, then 4 bits of month and 5 of day; the
  // time word holds 5 bits of hour and 6 of minute above the seconds. 2075h and 51E0h give
  // 03-21-96 and 10:15a.
  unsigned year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
  unsigned hour = time >> 11, minute = (time >> 5) & 63;
  char b[32];
  // Hours 0 and 12 both print as 12, told apart by the letter: 0 gives "12:00a", 12 gives "12:00p"
  // and 13 gives " 1:00p".
  std::snprintf(b, sizeof b, "%02u-%02u-%02u  %2u:%02u%c", month, day, year % 100, hour % 12 ? hour % 12 : 12, minute,
                hour < 12 ? 'a' : 'p');
  return b;
}

}  // namespace

// ---------------------------------------------------------------- DIR

struct shell::totals {
  // Used for a single directory and for the whole walk. Directories count as files here but add no
  // bytes.
  uint64_t files = 0, bytes = 0;
};

namespace {
std::string count_line(uint64_t files, uint64_t bytes) {
  return pad_left(commas(files), 9) + " file(s) " + pad_left(commas(bytes), 14) + " bytes\n";
}
}  // namespace

// Lists the matches in dir and, with sub, calls itself for each directory below. A false return
// stops the whole walk; any turns true once some directory had a match, and all gathers the sums
// for the closing lines of cmd_dir.
bool shell::dir_walk(const std::string& dir, const std::string& name, bool sub, bool wide, bool bare, totals& all,
                     bool& any) {
  std::vector<found_file> found;
  // The mask 16h adds hidden (02h), system (04h) and directory (10h) entries to the normal files.
  if (!find_all(join_path(dir, name), 0x16, found, sub)) return false;
  if (bare) {
    for (const auto& f : found)
      if (!dot_entry(f)) out_ << (sub ? join_path(dir, f.name) : f.name) << "\n";
  } else if (!found.empty() || !sub) {
    // any still speaks of the directories before this one, since it is set further down, so the
    // first heading gets no extra blank line.
    if (sub && any) out_ << "\n";
    out_ << " Directory of " << dir << "\n\n";
    // Reached only without /S, because an empty directory under /S skips this branch. The false
    // return keeps cmd_dir from printing the message a second time.
    if (found.empty()) {
      out_ << "File not found\n";
      return false;
    }
    totals here;
    size_t col = 0;
    for (const auto& f : found) {
      ++here.files;
      bool is_dir = f.attr & attr_dir;
      if (!is_dir) here.bytes += f.size;
      if (wide) {
        // Five columns of 16 fill an 80-column line. A row left partly filled is ended after the
        // loop, before the count line.
        out_ << pad_right(is_dir ? "[" + f.name + "]" : f.name, 16);
        if (++col == 5) out_ << "\n", col = 0;
        continue;
      }
      std::string base = f.name, ext;
      // "." and ".." stay whole; split at their first dot they would lose their name to the
      // extension column.
      if (!dot_entry(f))
        if (size_t dot = f.name.find('.'); dot != std::string::npos)
          base = f.name.substr(0, dot), ext = f.name.substr(dot + 1);
      out_ << pad_right(base, 8) << " " << pad_right(ext, 3)
           << (is_dir ? std::string(" <DIR>        ") : pad_left(commas(f.size), 14)) << " "
           << dos_stamp(f.date, f.time) << "\n";
    }
    if (wide && col) out_ << "\n";
    out_ << count_line(here.files, here.bytes);
    all.files += here.files, all.bytes += here.bytes;
  }
  if (!found.empty()) any = true;
  if (!sub) return true;
  std::vector<found_file> dirs;
  // A second search is needed because a pattern such as *.TXT would miss the subdirectories. The
  // dot entries are left out below, or the walk would enter the same directory again without end.
  if (!find_all(join_path(dir, "*.*"), 0x16, dirs, true)) return false;
  for (const auto& d : dirs)
    if ((d.attr & attr_dir) && !dot_entry(d))
      if (!dir_walk(join_path(dir, d.name), name, sub, wide, bare, all, any)) return false;
  return true;
}

bool shell::cmd_dir(const std::vector<std::string>& args) {
  bool sub = false, wide = false, bare = false;
  std::string path;
  for (const auto& a : args) {
    if (a == "/S")
      sub = true;
    else if (a == "/W")
      wide = true;
    else if (a == "/B")
      bare = true;
    else if (a[0] == '/' && a.size() == 2) {
      // Only two-character switches are refused here; a longer argument that begins with a slash
      // goes on as a path.
      out_ << "Invalid switch - " << a << "\n";
      return false;
    } else if (path.empty())
      path = a;
    else {
      out_ << "Too many parameters - " << a << "\n";
      return false;
    }
  }
  target t;
  if (!resolve(path, t)) return false;
  // The drive counts from 0 here, but disk_free takes 1 for A:, so C: is 2 in this variable and 3
  // in the call below.
  int drive = t.dir[0] - 'A';
  if (!bare && !volume_line(drive)) return false;
  totals all;
  bool any = false;
  if (!dir_walk(t.dir, t.name, sub, wide, bare, all, any)) return false;
  if (!any) {
    // A plain listing without a match has already reported it in dir_walk, so the message is left
    // to /S and /B.
    if (sub || bare) out_ << "File not found\n";
    return false;
  }
  if (bare) return true;
  if (sub) out_ << "\n     Total files listed:\n" << count_line(all.files, all.bytes);
  disk_space ds = api_.disk_free(uint8_t(drive + 1));
  // The product is sectors per cluster, free clusters and bytes per sector. The first factor is
  // widened so that it is computed in 64 bits: 1 x 65,535 x 2,048 is 134,215,680. A drive with no
  // valid answer shows 0.
  uint64_t free_bytes = ds.valid() ? uint64_t(ds.ax) * ds.bx * ds.cx : 0;
  out_ << std::string(18, ' ') << pad_left(commas(free_bytes), 14) << " bytes free\n";
  return true;
}

// ---------------------------------------------------------------- VOL, TRUENAME

bool shell::cmd_vol(const std::vector<std::string>& args) {
  int drive = args.empty() ? api_.current_drive() : drive_of(args[0]);
  if (!args.empty() && (args[0].size() != 2 || args[0][1] != ':')) {
    out_ << "Invalid drive specification\n";
    return false;
  }
  // The directory itself is not used; the call serves as a probe, so that a missing drive is
  // reported before the label is asked for.
  auto cwd = api_.getcwd(uint8_t(drive + 1));  // the drive must exist
  if (!cwd.ok) return fail_with(drive);
  return volume_line(drive);
}

bool shell::cmd_truename(const std::vector<std::string>& args) {
  auto t = api_.truename(args.empty() ? "." : args[0]);
  if (!t.ok) return fail_with(drive_of(args.empty() ? "" : args[0]));
  out_ << t.value << "\n";
  return true;
}

// ---------------------------------------------------------------- ATTRIB, TREE

bool shell::cmd_attrib(const std::vector<std::string>& args) {
  std::string path;
  for (const auto& a : args) {
    // Any request to set or clear an attribute ends the command before a search is made, even when
    // a path came first.
    if (a[0] == '+' || a[0] == '-') {
      out_ << "Access denied - the CD-ROM drive is read-only; ATTRIB only shows attributes here\n";
      return false;
    }
    if (a == "/S") continue;
    path = a;
  }
  target t;
  if (!resolve(path.empty() ? "*.*" : path, t)) return false;
  std::vector<found_file> found;
  // The mask 07h asks for read-only, hidden and system files but not directories; a directory that
  // comes back all the same is skipped in the loop and does not count as a match.
  if (!find_all(t.pattern(), 0x07, found, false)) return false;
  bool any = false;
  for (const auto& f : found) {
    if (f.attr & attr_dir) continue;
    any = true;
    // Each attribute has a fixed column, so the letters line up from row to row: 21h gives an A,
    // six blanks and an R.
    std::string cols = "           ";
    if (f.attr & 0x20) cols[0] = 'A';
    if (f.attr & 0x04) cols[5] = 'S';
    if (f.attr & 0x02) cols[6] = 'H';
    if (f.attr & 0x01) cols[7] = 'R';
    out_ << cols << join_path(t.dir, f.name) << "\n";
  }
  if (!any) {
    out_ << "File not found - " << (path.empty() ? t.pattern() : path) << "\n";
    return false;
  }
  return true;
}

// Prints one level and calls itself for each subdirectory, with indent holding the lines drawn to
// the left of it. ok is shared by all levels: once a search fails, no level goes on.
void shell::tree_walk(const std::string& dir, const std::string& indent, bool files, bool& ok) {
  std::vector<found_file> all;
  if (!ok || !find_all(join_path(dir, "*.*"), 0x16, all, true)) {
    ok = false;
    return;
  }
  std::vector<found_file> dirs, plain;
  // Files and directories are parted first, because the lines beside the files depend on whether a
  // directory follows them.
  for (const auto& f : all)
    if (f.attr & attr_dir) {
      if (!dot_entry(f)) dirs.push_back(f);
    } else {
      plain.push_back(f);
    }
  if (files && !plain.empty()) {
    for (const auto& f : plain) out_ << indent << (dirs.empty() ? "    " : "|   ") << f.name << "\n";
    std::string gap = indent + (dirs.empty() ? "" : "|");
    // The spacer line loses its trailing blanks. If nothing but blanks is left, the search gives
    // npos, adding 1 wraps it to 0, and the line is empty.
    out_ << gap.substr(0, gap.find_last_not_of(' ') + 1) << "\n";
  }
  for (size_t i = 0; i < dirs.size() && ok; ++i) {
    // The last directory closes the vertical line, so what lies below it is indented with blanks;
    // below the others the bar runs on to the next sibling.
    bool last = i + 1 == dirs.size();
    out_ << indent << (last ? "\\---" : "+---") << dirs[i].name << "\n";
    tree_walk(join_path(dir, dirs[i].name), indent + (last ? "    " : "|   "), files, ok);
  }
}

bool shell::cmd_tree(const std::vector<std::string>& args) {
  bool files = false;
  std::string path;
  for (const auto& a : args) {
    if (a == "/F")
      files = true;
    else if (a == "/A")
      continue;
    else if (a[0] == '/' && a.size() == 2) {
      out_ << "Invalid switch - " << a << "\n";
      return false;
    } else
      path = a;
  }
  // A bare drive such as "C:" becomes "C:.", the current directory of that drive.
  auto tn = api_.truename(path.empty() ? "." : path.back() == ':' ? path + "." : path);
  if (!tn.ok) return fail_with(drive_of(path));
  auto a = api_.getattr(tn.value);
  // A root such as "C:\" is three characters long and has no directory entry of its own, so it is
  // accepted without looking at its attributes. A longer path must exist and be a directory.
  if (tn.value.size() > 3 && (!a.ok || !(a.value & attr_dir))) {
    if (a.ok) {
      out_ << "Invalid path - " << tn.value << "\n";
      return false;
    }
    return fail_with(drive_of(tn.value), "Invalid path");
  }
  std::string text;
  bool has = false;
  if (!label(tn.value[0] - 'A', text, has)) return false;
  out_ << "Directory PATH listing" << (has ? " for Volume " + text : std::string()) << "\n" << tn.value << "\n";
  bool ok = true;
  tree_walk(tn.value, "", files, ok);
  return ok;
}

}  // namespace rig
