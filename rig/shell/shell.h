// The simulator's shell: a DOS user's session on the simulated PC. Every
// command is made of the calls a DOS program makes (INT 21h through
// rig::dos_api), so names are qualified and the redirector is called exactly
// as DOS does it; the disc is never read behind the program's back. Output
// takes DOS's own forms ("File not found", " Directory of D:\", "Not ready
// reading drive D"), with the host's line ends.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "rig/images/disc.h"
#include "rig/pc.h"

namespace rig {

// A disc from an image file, refused only when the file cannot be a disc at
// all (missing, empty, not whole 2048-byte sectors, a CUE sheet or track file
// naming a missing file, no sectors); throws std::runtime_error with a
// one-line message. An image of damaged sectors is the program's business.
std::shared_ptr<disc> load_disc_image(const std::string& path);

struct shell_config {
  // Print the prompt and each command before its output, as a session on
  // the screen shows them (scripts, -c, the demo). Off for a terminal, whose
  // own echo shows what was typed.
  bool echo = true;
  // Progress lines for long copies (standard output is a terminal).
  bool progress = false;
  // Steps that all the calls of one command may take together (0: no
  // limit), so that a command walking without end (a damaged disc listing a
  // directory inside itself) fails with a message instead of running for
  // ever; COPY and XCOPY give it afresh to each file they copy. Counted in
  // translation blocks on the CPU backend; the native build
  // runs the program as host code, where only the rig's stubs count steps,
  // about a twentieth as many, so it gets a twentieth of the budget. The
  // longest command of the tests (DIR /S of a directory of 3,000 files)
  // takes about 2.6 million on the CPU backend.
  uint64_t command_steps = 10'000'000;
  // After each command, its simulated time and driver requests by kind (as
  // TIME ON).
  bool timing = false;
};

class shell {
 public:
  shell(pc& p, std::ostream& out, shell_config cfg = {});
  ~shell();
  shell(const shell&) = delete;
  shell& operator=(const shell&) = delete;

  // Runs VANTORIX.COM with this command tail, as typed at C:\> before the
  // session; true when it stayed resident. A refusal counts as a failed
  // command.
  // With high, loaded as LH loads it (into the largest free upper block).
  bool install(const std::string& args, bool high = false);
  // The prompt: the current drive and directory (INT 21h 19h and 47h), "D:\DOCS>".
  std::string prompt();
  // The blank line and the prompt, for a terminal that reads the next line.
  void show_prompt();
  // Runs one command line; false when it failed. Blank lines succeed.
  bool execute(const std::string& line);
  // Runs the lines in order until EXIT; false when any failed.
  bool run_lines(const std::vector<std::string>& lines);
  bool exited() const { return exited_; }
  // Whether any command (or the start-up run) failed so far.
  bool failed() const { return failed_; }
  void set_trace(bool on);

  struct trace_state;

 private:
  struct target;
  struct copy_stats;
  struct totals;
  bool dispatch(const std::string& cmd, const std::string& rest, const std::vector<std::string>& args);
  bool cmd_dir(const std::vector<std::string>& args);
  bool cmd_cd(const std::vector<std::string>& args);
  bool cmd_drive(char letter);
  bool cmd_type(const std::vector<std::string>& args);
  bool cmd_vol(const std::vector<std::string>& args);
  bool cmd_attrib(const std::vector<std::string>& args);
  bool cmd_tree(const std::vector<std::string>& args);
  bool cmd_truename(const std::vector<std::string>& args);
  bool cmd_copy(const std::vector<std::string>& args);
  // MD, RD, DEL, REN: each one DOS call on the path (REN: two paths).
  bool cmd_change(const std::string& cmd, const std::vector<std::string>& args);
  bool copy_to_dos(const std::string& from, const std::string& to);
  bool cmd_xcopy(const std::vector<std::string>& args);
  bool cmd_run(const std::string& rest, bool high = false);
  bool cmd_lh(const std::string& rest);
  bool cmd_program(const std::string& args, bool high);
  bool cmd_mem();
  bool cmd_drives();
  bool cmd_trace(const std::vector<std::string>& args);
  bool cmd_time(const std::vector<std::string>& args);
  bool cmd_swap(const std::vector<std::string>& args, bool eject, bool insert);
  bool cmd_remove();
  bool cmd_vantorix(const std::string& args);  // the program run again (/I:path /L:x, /U)

  bool resolve(const std::string& path, target& t);
  bool volume_line(int drive);
  bool label(int drive, std::string& out, bool& has, std::string* err = nullptr);
  bool dir_walk(const std::string& dir, const std::string& name, bool sub, bool wide, bool bare, totals& all,
                bool& any);
  bool find_all(const std::string& pattern, uint16_t attr, std::vector<found_file>& out, bool quiet_missing);
  bool copy_file(const std::string& src, const std::string& dst, copy_stats& st, bool xcopy = false);
  // How each command opens a file: COMMAND.COM 4.00 opens with 6C00h and
  // asks for the extended attributes (5702h) before it reads.
  enum class ea_use { type, copy, xcopy };
  bool dos4_command() const;
  dos_value<uint16_t> open_for(const std::string& path);
  bool ask_ext_attr(uint16_t handle, ea_use use);
  bool xcopy_dir(const std::string& dir, const std::string& name, const std::string& host, bool sub, bool empty_dirs,
                 copy_stats& st);
  void tree_walk(const std::string& dir, const std::string& indent, bool files, bool& ok);
  void progress(copy_stats& st, bool last);
  // The message for the last failed call: DOS's text, or the critical-error
  // form for a driver's failure. `not_found` replaces the text of errors 2
  // and 3 (CD's "Invalid directory").
  std::string error_text(int drive, const char* not_found = nullptr);
  bool fail_with(int drive, const char* not_found = nullptr);
  int drive_of(const std::string& path);
  void say(const std::string& s);  // console text, CR LF as the host's line end
  void flush_trace();
  void hook_trace();
  void unhook_trace();

  pc& p_;
  dos_api api_;
  std::ostream& out_;
  shell_config cfg_;
  bool exited_ = false, failed_ = false, first_ = true;
  bool timing_ = false;
  std::shared_ptr<trace_state> trace_;
  std::vector<std::pair<std::string, std::shared_ptr<const disc>>> ejected_;  // "DRIVER:UNIT" -> disc
};

// "DIR; CD DOCS" -> {"DIR", "CD DOCS"}.
std::vector<std::string> split_commands(const std::string& text);

// The demo's session on the sample disc, copying into host_dir.
std::vector<std::string> demo_commands(const std::string& host_dir);

// Compares the files under host_dir with a tree's files (names as on the
// disc, without the ";1"): one line per difference, empty when all match.
// Files on the host that the tree lacks are differences too.
std::vector<std::string> compare_tree(const iso_node& tree, const std::string& host_dir);

}  // namespace rig
