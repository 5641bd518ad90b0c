// How the commands find what a path names: the directory DOS qualifies it
// to and the name pattern in it, every entry a DOS search finds, and the
// volume label (a label search) with the " Volume in drive" line.
#include <string>
#include <vector>

#include "rig/shell/common.h"

namespace rig {

bool shell::resolve(const std::string& path, target& t) {
  std::string dirpart;
  t.name = "*.*";
  t.named = false;
  auto split = [&] {
    size_t pos = path.find_last_of("\\:");
    t.named = true;
    if (pos == std::string::npos) {
      t.name = path;
    } else {
      dirpart = path.substr(0, pos + 1);
      if (path[pos] == '\\' && pos > 0 && path[pos - 1] != ':') dirpart.pop_back();
      t.name = path.substr(pos + 1);
    }
  };
  if (path.empty() || path.back() == ':' || path.back() == '\\') {
    dirpart = path;
  } else if (!wild(path)) {
    auto a = api_.getattr(path);
    if (a.ok && (a.value & attr_dir))
      dirpart = path;
    else
      split();
  } else {
    split();
  }
  std::string q = dirpart.empty() ? "." : dirpart.back() == ':' ? dirpart + "." : dirpart;
  auto tn = api_.truename(q);
  if (!tn.ok) return fail_with(drive_of(path));
  t.dir = tn.value;
  return true;
}

bool shell::find_all(const std::string& pattern, uint16_t attr, std::vector<found_file>& out, bool quiet_missing) {
  out.clear();
  auto f = api_.find_first(pattern, attr);
  while (f.ok && out.size() < 200000) {
    out.push_back(f.value);
    f = api_.find_next();
  }
  uint16_t code = api_.last_error().code;
  if (code == e_no_more || ((code == e_file || code == e_path) && out.empty() && quiet_missing)) return true;
  if (code == e_file && out.empty()) return true;  // the caller says "File not found"
  return fail_with(drive_of(pattern));
}

bool shell::label(int drive, std::string& text, bool& has, std::string* err) {
  has = false;
  std::string pattern = std::string(1, char('A' + drive)) + ":\\*.*";
  auto f = api_.find_first(pattern, attr_label);
  if (!f.ok) {
    uint16_t code = api_.last_error().code;
    if (code == e_file || code == e_no_more || code == e_path) return true;
    if (!err) return fail_with(drive);
    *err = error_text(drive);
    return false;
  }
  if (!(f.value.attr & attr_label)) return true;
  // DOS hands the label back as a file name, a dot after the eighth
  // character; the label itself has none.
  std::string n = f.value.name;
  if (size_t dot = n.find('.'); dot != std::string::npos) n = pad_right(n.substr(0, dot), 8) + n.substr(dot + 1);
  while (!n.empty() && n.back() == ' ') n.pop_back();
  text = n;
  has = true;
  return true;
}

bool shell::volume_line(int drive) {
  std::string text;
  bool has = false;
  if (!label(drive, text, has)) return false;
  char d = char('A' + drive);
  if (has)
    out_ << " Volume in drive " << d << " is " << text << "\n";
  else
    out_ << " Volume in drive " << d << " has no label\n";
  return true;
}

}  // namespace rig
