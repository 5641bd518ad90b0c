// Reads the link map of the DOS build (the GNU ld -Map file): every input
// section placed in the .COM image, with its address, size and the object
// file it came from, and the alignment fill between them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct map_piece {
  std::string section;  // ".text._Z10redir_readv", ".bss.sector_buf", or "*fill*"
  std::string object;   // the object file's path as the map names it ("" for fill)
  uint32_t addr = 0, size = 0;
  bool fill() const { return section == "*fill*"; }
};

// The pieces of the output section .image, in address order. Throws with a
// clear message when the file cannot be read or holds no .image section.
std::vector<map_piece> read_link_map(const std::string& path);

// The source folder of an object file: "resident", "redir", ... for objects
// compiled from src/<folder>/, "platform" for the NASM objects (built from
// src/platform/dos), "" when it is neither.
std::string source_folder(const std::string& object);

}  // namespace bench
