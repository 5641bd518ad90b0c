// Test fixtures: small directory trees written to a temporary directory and
// made into ISO 9660 images by Debian's xorriso and genisoimage, so that the
// program meets images that we did not write; and a way to run the
// libcdio-utils readers on an image.
#pragma once
#include <string>
#include <vector>

namespace rig {

// A temporary directory, removed with everything in it on destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (making its directories); returns its full path.
  std::string write(const std::string& name, const std::string& contents) const;
  std::string write(const std::string& name, const std::vector<uint8_t>& contents) const;

 private:
  std::string path_;
};

// One entry of a tree: a file with contents, or a directory when the path
// ends with '/'. Paths use '/' and are relative to the tree's root.
struct tree_entry {
  std::string path;
  std::string contents;
};

// Writes the tree under dir/name and returns that directory.
std::string write_tree(const temp_dir& dir, const std::string& name, const std::vector<tree_entry>& tree);

// Makes dir/image_name from the tree and returns the image's path. Throws
// std::runtime_error with the tool's output when the tool fails.
std::string make_xorriso_iso(const temp_dir& dir, const std::string& image_name, const std::vector<tree_entry>& tree,
                             const std::string& volume_id, const std::vector<std::string>& extra_args = {});
std::string make_genisoimage_iso(const temp_dir& dir, const std::string& image_name,
                                 const std::vector<tree_entry>& tree, const std::string& volume_id,
                                 const std::vector<std::string>& extra_args = {});

// A FAT disk image made by mtools' mformat and mcopy: fat_bits 12 (2 MiB,
// 512-byte clusters), 16 (8 MiB, 512-byte clusters) or 32 (34 MiB, the
// least FAT32 takes), volume label given. Each file is copied from the host
// to its DOS path ("IMG\\DISC.ISO", directories made as needed), in order.
// With holes > 0, that many files of hole_clusters clusters each are left
// as gaps in front of the files (small files are written, every other one
// deleted), so a file copied later lies in several pieces. Returns dir/name.
struct fat_file {
  std::string dos_path;
  std::string host_path;
};
std::string make_fat_image(const temp_dir& dir, const std::string& name, int fat_bits,
                           const std::vector<fat_file>& files, int holes = 0, int hole_clusters = 3,
                           const std::string& label = "VTXDISK");

// Runs a program (found on PATH) with these arguments and returns what it
// wrote to standard output; throws with its output when it exits non-zero
// or cannot be started.
std::string run_tool(const std::vector<std::string>& argv);

}  // namespace rig
