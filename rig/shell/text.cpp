// The text forms the shell's rooms share: upper case, trimming, numbers with
// thousands separators, padding, wildcards and joined DOS paths, and the
// words of a command's arguments.
#include <cctype>
#include <string>
#include <vector>

#include "rig/shell/common.h"

namespace rig::shell_detail {

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string commas(uint64_t v) {
  std::string s = std::to_string(v);
  for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(size_t(i), ",");
  return s;
}

std::string pad_left(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }
std::string pad_right(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

bool wild(const std::string& s) { return s.find_first_of("?*") != std::string::npos; }

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

bool dot_entry(const found_file& f) { return f.name == "." || f.name == ".."; }

// A whitespace-separated word that is only switches: "/S", "/S/B".
bool switch_word(const std::string& w) {
  if (w.size() < 2 || w.size() % 2) return false;
  for (size_t i = 0; i < w.size(); i += 2)
    if (w[i] != '/' || !std::isalnum(uint8_t(w[i + 1]))) return false;
  return true;
}

// Words of a command's arguments: blanks separate them, double quotes keep a
// host path with blanks (or one that looks like switches) together, and a
// word made of switches gives one word per switch.
std::vector<std::string> split_args(const std::string& rest) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(uint8_t(rest[i]))) ++i;
    if (i >= rest.size()) break;
    std::string w;
    bool quoted = false;
    while (i < rest.size() && (quoted || !std::isspace(uint8_t(rest[i])))) {
      if (rest[i] == '"')
        quoted = !quoted;
      else
        w += rest[i];
      ++i;
    }
    if (switch_word(w) && rest[i - 1] != '"')
      for (size_t k = 0; k < w.size(); k += 2) out.push_back(upper(w.substr(k, 2)));
    else
      out.push_back(w);
  }
  return out;
}

}  // namespace rig::shell_detail
