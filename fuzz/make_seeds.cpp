// Writes the seed corpus: one fuzz input per seed disc of seeds.h, into the
// directory named on the command line.
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/disc_ops.h"
#include "fuzz/seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  for (const vtx_fuzz::seed& s : vtx_fuzz::seed_images()) {
    std::vector<uint8_t> in = vtx_fuzz::input_of(s.image);
    if (in.size() > vtx_fuzz::max_input) {
      std::fprintf(stderr, "seed %s: %zu bytes, more than a fuzz input holds\n", s.name.c_str(), in.size());
      return 1;
    }
    std::string path = std::string(argv[1]) + "/" + s.name;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
