#include "bench/linkmap.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace {

bool hex_word(const std::string& s, uint32_t& v) {
  if (s.size() < 3 || s[0] != '0' || s[1] != 'x') return false;
  try {
    size_t used = 0;
    unsigned long long x = std::stoull(s.substr(2), &used, 16);
    if (used != s.size() - 2) return false;
    v = uint32_t(x);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

}  // namespace

// In the memory map, an input section is a line with one leading blank and
// its name, followed (on the same line, or on the next when the name is
// long) by address, size and object file. Fill has the same shape without a
// file. Lines with more leading blanks and an address are symbols or
// assignments; "(size before relaxing)" lines repeat a size.
std::vector<map_piece> read_link_map(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the link map " + path);
  std::vector<map_piece> pieces;
  bool in_image = false, done = false;
  std::string pending;  // a section name whose address is on the next line
  for (std::string line; !done && std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') {
      if (in_image) done = true;
      in_image = line.rfind(".image", 0) == 0 && (line.size() == 6 || line[6] == ' ');
      continue;
    }
    if (!in_image) continue;
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    bool named = line.size() > 1 && line[0] == ' ' && line[1] != ' ';
    size_t first = 0;
    std::string name;
    if (named) {
      if (w[0][0] != '.' && w[0] != "*fill*" && w[0] != "COMMON") {
        pending.clear();  // an input pattern line such as "*crt0.asm.o(.text)"
        continue;
      }
      name = w[0];
      first = 1;
      if (w.size() == 1) {
        pending = name;
        continue;
      }
    } else {
      if (pending.empty()) continue;
      name = pending;
    }
    pending.clear();
    uint32_t addr = 0, size = 0;
    if (w.size() < first + 2 || !hex_word(w[first], addr) || !hex_word(w[first + 1], size)) continue;
    map_piece p;
    p.section = name;
    p.addr = addr;
    p.size = size;
    if (w.size() > first + 2) p.object = w[first + 2];
    if (!p.fill() && p.object.empty()) continue;
    pieces.push_back(p);
  }
  if (!in_image && !done) throw std::runtime_error("no .image section in the link map " + path);
  return pieces;
}

std::string source_folder(const std::string& object) {
  size_t at = object.rfind("/src/");
  if (at != std::string::npos) {
    size_t from = at + 5, to = object.find('/', from);
    if (to != std::string::npos) return object.substr(from, to - from);
  }
  if (object.size() > 6 && object.compare(object.size() - 6, 6, ".asm.o") == 0) return "platform";
  return "";
}

}  // namespace bench
