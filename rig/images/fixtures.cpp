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

// Produces disc images by running external ISO tools over file trees laid out in a temporary
// directory. make_with has write_tree place the entries under the caller's temp_dir, passes the
// resulting path to run_tool and returns the path of the image in that same directory. Destroying
// the temp_dir removes tree and image together, so it must outlive every use of a returned path.
// Failures are reported as exceptions, and a failing tool's output becomes part of the message.
temp_dir::temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vtx-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, which afterwards holds the
  // real name.
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error(std::string("cannot make a temporary directory: ") + std::strerror(errno));
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the program.
  fs::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string& name, const std::string& contents) const {
  return write(name, std::vector<uint8_t>(contents.begin(), contents.end()));
}

std::string temp_dir::write(const std::string& name, const std::vector<uint8_t>& contents) const {
  fs::path p = fs::path(path_) / name;
  // The name may hold subdirectories: "A/B.TXT" first creates A.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p.string();
}

std::string write_tree(const temp_dir& dir, const std::string& name, const std::vector<tree_entry>& tree) {
  fs::path root = fs::path(dir.path()) / name;
  fs::create_directories(root);
  for (const auto& e : tree) {
    // Refuses ".." anywhere in the path, so a name like "a..b" is rejected too.
    if (e.path.empty() || e.path[0] == '/' || e.path.find("..") != std::string::npos)
      throw std::invalid_argument("tree paths must be relative and stay inside the tree: '" + e.path + "'");
    // A trailing slash marks a directory, which is how a tree gets an empty one; the entry's
    // contents are then ignored.
    if (e.path.back() == '/') {
      fs::create_directories(root / e.path);
    } else {
      dir.write(name + "/" + e.path, e.contents);
    }
  }
  return root.string();
}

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
    // _exit skips the atexit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    if (o < 0 || e < 0 || n < 0) ::_exit(126);
    ::dup2(n, 0), ::dup2(o, 1), ::dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // Output is read only after the child ends. Files make that possible: a child filling a pipe
  // nobody reads would block, and this wait with it.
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
    // A child killed by a signal has no exit code and is reported as -1.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // 127 is also what the child returns when execvp fails, for instance when the program is not
    // in PATH.
    std::string why = code == 127 ? " (not installed?)" : "";
    throw std::runtime_error("`" + cmd + "` failed with exit code " + std::to_string(code) + why + ":\n" +
                             slurp(err_path) + out);
  }
  return out;
}

namespace {
std::string make_with(const std::vector<std::string>& tool, const temp_dir& dir, const std::string& image_name,
                      const std::vector<tree_entry>& tree, const std::string& volume_id,
                      const std::vector<std::string>& extra_args) {
  // For "a.iso" the tree goes to "a.iso.tree", beside the image, so the image never becomes part
  // of its own input.
  std::string src = write_tree(dir, image_name + ".tree", tree);
  std::string image = dir / image_name;
  std::vector<std::string> argv = tool;
  argv.insert(argv.end(), {"-quiet", "-V", volume_id, "-o", image});
  // Extra arguments follow the common options and precede the source directory, which comes last.
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.push_back(src);
  run_tool(argv);
  return image;
}
}  // namespace

std::string make_xorriso_iso(const temp_dir& dir, const std::string& image_name, const std::vector<tree_entry>& tree,
                             const std::string& volume_id, const std::vector<std::string>& extra_args) {
  // "-as mkisofs" makes xorriso take mkisofs-style options, so both tools can share one argument
  // list.
  return make_with({"xorriso", "-as", "mkisofs"}, dir, image_name, tree, volume_id, extra_args);
}

std::string make_genisoimage_iso(const temp_dir& dir, const std::string& image_name,
                                 const std::vector<tree_entry>& tree, const std::string& volume_id,
                                 const std::vector<std::string>& extra_args) {
  return make_with({"genisoimage"}, dir, image_name, tree, volume_id, extra_args);
}

}  // namespace rig
