// What the rooms of the shell share: the attribute bits and DOS error codes
// the commands look at, the words of a command line, the text forms of
// numbers and paths, and a path as a command names it (shell::target).
// Private to rig/shell.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "rig/shell/shell.h"

namespace rig {

namespace shell_detail {

constexpr uint16_t attr_label = 0x08, attr_dir = 0x10;
constexpr uint16_t e_file = 2, e_path = 3, e_denied = 5, e_drive = 15, e_no_more = 18;

// Text forms (text.cpp).
std::string upper(std::string s);
std::string trim(const std::string& s);
std::string commas(uint64_t v);
std::string pad_left(const std::string& s, size_t w);
std::string pad_right(const std::string& s, size_t w);
bool wild(const std::string& s);
std::string join_path(const std::string& dir, const std::string& name);
bool dot_entry(const found_file& f);

// A command's arguments (text.cpp).
bool switch_word(const std::string& w);
std::vector<std::string> split_args(const std::string& rest);

}  // namespace shell_detail

// The rooms use these unqualified, as when they were one file.
using namespace shell_detail;

// A path as DIR, COPY and ATTRIB read it: a directory (list everything in
// it) or a directory and a name pattern. The directory is qualified by DOS
// (60h), so "D:\DOCS" whatever the current directory.
struct shell::target {
  std::string dir;     // "D:\", "D:\DOCS"
  std::string name;    // "*.*", "*.TXT", "README.TXT"
  bool named = false;  // name came from the path (not "*.*" for a directory)
  std::string pattern() const { return join_path(dir, name); }
};

}  // namespace rig
