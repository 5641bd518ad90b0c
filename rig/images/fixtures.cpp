// Test fixtures: temporary trees and images made by Debian's ISO tools.
#include "rig/images/fixtures.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace rig {

namespace fs = std::filesystem;

// Builds real files and disk images for tests inside self-deleting directories, leaving the
// formats to outside programs. A temp_dir owns one directory; the tree and image makers write
// their input into it, start a tool through run_tool and return a path in the same directory. Such
// a path is good only while its temp_dir lives, so callers keep that object until they are done
// with the image. Failures surface as exceptions.
temp_dir::temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vtx-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error(std::string("cannot make a temporary directory: ") + std::strerror(errno));
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  // The error_code form keeps remove_all from reporting a failure by exception, which would end
  // the process if it left a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string& name, const std::string& contents) const {
  return write(name, std::vector<uint8_t>(contents.begin(), contents.end()));
}

std::string temp_dir::write(const std::string& name, const std::vector<uint8_t>& contents) const {
  fs::path p = fs::path(path_) / name;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p.string();
}

// Existing files under the same name are not cleared first, so using a name twice in one temp_dir
// merges the two trees.
std::string write_tree(const temp_dir& dir, const std::string& name, const std::vector<tree_entry>& tree) {
  fs::path root = fs::path(dir.path()) / name;
  fs::create_directories(root);
  for (const auto& e : tree) {
    // The empty test comes first because back() below needs at least one character. Any ".." is
    // refused, even inside a name such as "a..b".
    if (e.path.empty() || e.path[0] == '/' || e.path.find("..") != std::string::npos)
      throw std::invalid_argument("tree paths must be relative and stay inside the tree: '" + e.path + "'");
    if (e.path.back() == '/') {
      fs::create_directories(root / e.path);
    } else {
      dir.write(name + "/" + e.path, e.contents);
    }
  }
  return root.string();
}

// Forks, runs the program with its output in files, waits, then reads the files back. Files,
// unlike pipes, cannot fill up and block the child while the parent waits.
std::string run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("run_tool needs a program");
  // Standard output and standard error go to two temporary files.
  temp_dir logs;
  std::string out_path = logs / "stdout", err_path = logs / "stderr";
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open("/dev/null", O_RDONLY);
    // _exit skips destructors and exit handlers, so the child does not delete the parent's log
    // directory or flush its copied stdio buffers.
    if (o < 0 || e < 0 || n < 0) ::_exit(126);
    ::dup2(n, 0), ::dup2(o, 1), ::dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal may interrupt the wait with EINTR; only then is it repeated.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string out = slurp(out_path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    // A child killed by a signal has no exit code and is reported as -1; 127 is what the child
    // returns when execvp fails.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string why = code == 127 ? " (not installed?)" : "";
    throw std::runtime_error("`" + cmd + "` failed with exit code " + std::to_string(code) + why + ":\n" +
                             slurp(err_path) + out);
  }
  return out;
}

namespace {
// The tool's leading words come first, then the common options, the caller's extras and last the
// source tree, which stays beside the image as image_name.tree.
std::string make_with(const std::vector<std::string>& tool, const temp_dir& dir, const std::string& image_name,
                      const std::vector<tree_entry>& tree, const std::string& volume_id,
                      const std::vector<std::string>& extra_args) {
  std::string src = write_tree(dir, image_name + ".tree", tree);
  std::string image = dir / image_name;
  std::vector<std::string> argv = tool;
  argv.insert(argv.end(), {"-quiet", "-V", volume_id, "-o", image});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.push_back(src);
  run_tool(argv);
  return image;
}
}  // namespace

std::string make_xorriso_iso(const temp_dir& dir, const std::string& image_name, const std::vector<tree_entry>& tree,
                             const std::string& volume_id, const std::vector<std::string>& extra_args) {
  return make_with({"xorriso", "-as", "mkisofs"}, dir, image_name, tree, volume_id, extra_args);
}

std::string make_genisoimage_iso(const temp_dir& dir, const std::string& image_name,
                                 const std::vector<tree_entry>& tree, const std::string& volume_id,
                                 const std::vector<std::string>& extra_args) {
  return make_with({"genisoimage"}, dir, image_name, tree, volume_id, extra_args);
}

std::string make_fat_image(const temp_dir& dir, const std::string& name, int fat_bits,
                           const std::vector<fat_file>& files, int holes, int hole_clusters, const std::string& label) {
  std::string img = dir / name;
  std::string sectors = fat_bits == 12 ? "4096" : fat_bits == 16 ? "16384" : "69632";
  std::vector<std::string> fmt = {"mformat", "-C", "-i", img,  "-T", sectors, "-h",
                                  "2",       "-s", "32", "-c", "1",  "-v",    label};
  if (fat_bits == 32) fmt.push_back("-F");
  // Checked before any tool runs, so the 69632 sectors chosen above for any other value never
  // reach mformat.
  if (fat_bits != 12 && fat_bits != 16 && fat_bits != 32) throw std::invalid_argument("FAT12, FAT16 or FAT32");
  fmt.push_back("::");
  run_tool(fmt);
  // Holes: 2 * holes small files, then every other one deleted.
  std::string filler = dir.write(name + ".filler", std::string(size_t(hole_clusters) * 512, 'h'));
  for (int i = 0; i < 2 * holes; ++i) run_tool({"mcopy", "-i", img, filler, "::/H" + std::to_string(i)});
  // With holes = 2, H0 to H3 are written and H0 and H2 deleted; H1 and H3 stay, keeping the gaps
  // apart.
  for (int i = 0; i < 2 * holes; i += 2) run_tool({"mdel", "-i", img, "::/H" + std::to_string(i)});
  if (fat_bits == 32 && holes) {
    // FAT32 keeps a hint where the next free cluster is: set it to
    // "unknown", so the next copy fills the holes from the front.
    std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
    uint8_t bpb[64];
    f.read(reinterpret_cast<char*>(bpb), sizeof bpb);
    // Bytes 48 and 49 of the boot sector give the FSInfo sector, low byte first: 01 00 means
    // sector 1, so the hint lies at 512 + 1ECh = 1004.
    std::streamoff info = std::streamoff(bpb[48] | bpb[49] << 8) * 512;
    f.seekp(info + 0x1EC);
    const char unknown[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    f.write(unknown, 4);
  }
  for (const fat_file& f : files) {
    std::string path = f.dos_path;
    for (char& c : path)
      if (c == '\\') c = '/';
    // Visits each parent from the top down, since mmd needs the one above: IMG/SUB/DISC.ISO gives
    // ::/IMG, then ::/IMG/SUB. A failing mdir is taken to mean the directory does not exist yet.
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
      std::string sub = "::/" + path.substr(0, at);
      std::string listed;
      try {
        listed = run_tool({"mdir", "-i", img, "-b", sub});
      } catch (const std::runtime_error&) {
        run_tool({"mmd", "-i", img, sub});
      }
    }
    run_tool({"mcopy", "-i", img, f.host_path, "::/" + path});
  }
  return img;
}

}  // namespace rig
