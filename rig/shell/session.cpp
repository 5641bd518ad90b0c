// The session: the prompt from DOS's current drive and directory, the
// start-up run of VANTORIX.COM, running lines and splitting them into
// commands, the dispatch of command words (with each command's step budget
// and the TIME line after it), DOS's error messages, CD and the drive change,
// and the demo's commands.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "rig/shell/common.h"

namespace rig {

namespace fs = std::filesystem;

namespace {

// The error messages DOS prints for the codes a command meets.
const char* dos_message(uint16_t code) {
  // A null result means there is no text for the code, and error_text then prints its number.
  switch (code) {
    case 1:
      return "Invalid function";
    case e_file:
    case e_no_more:
      return "File not found";
    case e_path:
      return "Path not found";
    case 4:
      return "Too many open files";
    case e_denied:
      return "Access denied";
    case 6:
      return "Invalid handle";
    case 8:
      return "Insufficient memory";
    case e_drive:
      return "Invalid drive specification";
    default:
      return nullptr;
  }
}

// The critical errors: the driver's error n is DOS error 19 + n.
const char* critical_message(uint16_t code) {
  // The order of the texts is the order of the codes: 21 takes index 2, "Not ready", and the last,
  // 31, takes index 12.
  static const char* texts[] = {"Write protect error", "Unknown unit error",   "Not ready",   "Bad command",
                                "Data error",          "Bad call format",      "Seek error",  "Non-DOS disk",
                                "Sector not found",    "Printer out of paper", "Write fault", "Read fault",
                                "General failure"};
  if (code >= 19 && code <= 31) return texts[code - 19];
  // Codes 32 and 33 get no text here or in dos_message, so they print as "DOS error 32" and "DOS
  // error 33".
  if (code == 34) return "Invalid disk change";
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- the shell

shell::shell(pc& p, std::ostream& out, shell_config cfg) : p_(p), api_(p), out_(out), cfg_(cfg), timing_(cfg.timing) {}

// The destructor, which unlinks the trace hook, is in diagnostics.cpp beside it.

void shell::say(const std::string& s) {
  // A CR is dropped only when an LF follows it in the same string; a lone CR, or one at the very
  // end, is kept.
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) t += s[i];
  out_ << t;
}

// Drive 0 asks getcwd for the current drive. DOS returns the path without its leading backslash,
// so it is added here: "DOCS" on D gives "D:\\DOCS>". When the directory can't be read the prompt
// shrinks to "D>" instead of failing.
std::string shell::prompt() {
  uint8_t d = api_.current_drive();
  std::string s(1, char('A' + d));
  auto cwd = api_.getcwd(0);
  if (!cwd.ok) return s + ">";
  return s + ":\\" + cwd.value + ">";
}

void shell::show_prompt() {
  // first_ is shared with install and execute, so the blank line separates each prompt from
  // earlier output but never opens the session.
  if (!first_) out_ << "\n";
  first_ = false;
  out_ << prompt() << std::flush;
}

bool shell::install(const std::string& args, bool high) {
  // The prompt is written out as fixed text and does not depend on cfg_.echo.
  std::string shown =
      std::string(high ? "C:\\>LH VANTORIX" : "C:\\>VANTORIX") + (args.empty() ? std::string() : " " + args);
  if (!first_) out_ << "\n";
  first_ = false;
  out_ << shown << "\n";
  run_result r;
  try {
    r = p_.run(args, high);
  } catch (const std::exception& e) {
    out_ << "vantorix-sim: " << e.what() << "\n";
    failed_ = true;
    return false;
  }
  say(r.output);
  // A run that ends normally without staying resident still marks the session as failed.
  if (!r.resident) failed_ = true;
  return r.resident;
}

bool shell::run_lines(const std::vector<std::string>& lines) {
  bool ok = true;
  for (const auto& l : lines) {
    // The test comes before each line, so EXIT itself runs and the lines after it do not.
    if (exited_) break;
    // execute stands on the left of && so that a line still runs after an earlier one has failed.
    ok = execute(l) && ok;
  }
  return ok;
}

// Drives count from 0 for A, so "d:\\X" gives 3; a path without a letter belongs to the current
// drive.
int shell::drive_of(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(uint8_t(path[0]))) return std::toupper(uint8_t(path[0])) - 'A';
  return api_.current_drive();
}

// This reads the error of the last DOS call, so no other call may come between the failure and
// this one. Critical errors are tried first, which means not_found can't hide a drive that isn't
// ready. It does replace the text of e_no_more as well.
std::string shell::error_text(int drive, const char* not_found) {
  uint16_t code = api_.last_error().code;
  if (const char* c = critical_message(code)) return std::string(c) + " reading drive " + char('A' + drive);
  if (not_found && (code == e_file || code == e_path || code == e_no_more)) return not_found;
  if (const char* m = dos_message(code)) return m;
  return "DOS error " + std::to_string(code);
}

// The result is false in every case, so a command can print the message and fail in one return
// statement.
bool shell::fail_with(int drive, const char* not_found) {
  out_ << error_text(drive, not_found) << "\n";
  return false;
}

bool shell::execute(const std::string& raw) {
  std::string line = trim(raw);
  if (cfg_.echo) {
    if (!first_) out_ << "\n";
    first_ = false;
    out_ << prompt() << line << "\n";
  }
  // A blank line leaves before the budget, the trace and the timing are touched, though its prompt
  // has been echoed.
  if (line.empty()) return true;
  // The command word ends at a blank or a switch; CD and CHDIR also at a dot
  // or a backslash ("CD..", "CD\"), as DOS reads them.
  size_t end = 0;
  while (end < line.size() && !std::isspace(uint8_t(line[end])) && line[end] != '/') ++end;
  // A slash ends the word without a blank, so "DIR/S" becomes "DIR" with the rest "/S".
  std::string word = upper(line.substr(0, end));
  // "CD.." becomes "CD" with the rest "..", while "CDX" stays whole and is not taken for CD.
  for (const char* c : {"CHDIR", "CD"}) {
    size_t n = std::strlen(c);
    if (word.size() > n && word.compare(0, n, c) == 0 && (word[n] == '.' || word[n] == '\\')) {
      end = n;
      word = c;
      break;
    }
  }
  std::string rest = line.substr(end);
  bool ok = false;
  machine& m = p_.mach();
  // The count starts again for each line, so one command can't use up the steps of the next.
  m.steps_run = 0;
  // With the default budget the native build gets 500,000 steps.
  m.run_budget = p_.which() == backend::cpu ? cfg_.command_steps : cfg_.command_steps / 20;
  const sim_clock& clock = p_.mach().clock;
  uint64_t ps0 = clock.now_ps(), ticks0 = clock.ticks();
  std::vector<size_t> marks;
  // The driver logs run on from command to command, so their present lengths mark where this
  // command's requests begin.
  for (auto& d : p_.cdroms()) marks.push_back(d->log.size());
  try {
    // An exception becomes a failed command, so the steps below still lift the budget and flush
    // the trace, and the session goes on.
    ok = dispatch(word, rest, split_args(rest));
  } catch (const std::exception& e) {
    out_ << "vantorix-sim: " << e.what() << "\n";
    ok = false;
  }
  // Zero lifts the limit for calls made between commands, such as those of the prompt.
  m.run_budget = 0;
  flush_trace();
  if (timing_ && word != "TIME") {
    size_t ioctls = 0, reads = 0, others = 0;
    // The driver list may differ after the command, so both lengths bound the loop; a driver
    // without a mark is not counted.
    for (size_t k = 0; k < marks.size() && k < p_.cdroms().size(); ++k) {
      const auto& log = p_.cdroms()[k]->log;
      for (size_t i = marks[k]; i < log.size(); ++i)
        ++(log[i].command == 3 ? ioctls : log[i].command == 128 ? reads : others);
    }
    char b[160];
    // The clock counts picoseconds, so 2,500,000,000 of them print as 2.5 ms. The temporary string
    // behind c_str() lives until the whole call has ended.
    std::snprintf(b, sizeof b, "[time %.1f ms; requests: %zu IOCTL, %zu READ LONG%s; %llu tick(s)]",
                  double(clock.now_ps() - ps0) / 1e9, ioctls, reads,
                  others ? (", " + std::to_string(others) + " other").c_str() : "",
                  (unsigned long long)(clock.ticks() - ticks0));
    out_ << b << "\n";
  }
  out_ << std::flush;
  // Nothing here clears failed_ again: one failed command marks the whole session.
  if (!ok) failed_ = true;
  return ok;
}

// Commands get either the split args or the raw rest; ECHO, for one, needs the raw text to keep
// its inner spacing.
bool shell::dispatch(const std::string& cmd, const std::string& rest, const std::vector<std::string>& args) {
  if (cmd.size() == 2 && cmd[1] == ':' && std::isalpha(uint8_t(cmd[0])) && args.empty()) return cmd_drive(cmd[0]);
  if (cmd == "DIR") return cmd_dir(args);
  if (cmd == "CD" || cmd == "CHDIR") return cmd_cd(args);
  if (cmd == "TYPE") return cmd_type(args);
  if (cmd == "VOL") return cmd_vol(args);
  if (cmd == "ATTRIB") return cmd_attrib(args);
  if (cmd == "TREE") return cmd_tree(args);
  if (cmd == "TRUENAME") return cmd_truename(args);
  if (cmd == "COPY") return cmd_copy(args);
  // IF EXIST path command: a find first for files (attribute 0), as DOS's
  // batch test makes it; "IF EXIST D:\\DIR\\NUL" is the test for a directory.
  if (cmd == "IF" && args.size() >= 3 && upper(args[0]) == "EXIST") {
    // A path that isn't found skips the command and still counts as success.
    if (!api_.find_first(args[1], 0).ok) return true;
    std::string line = trim(rest);
    // Two rounds cut EXIST and the path from the raw text: "EXIST A.TXT ECHO hi" ends as "ECHO
    // hi". The min turns a missing blank into an empty string, where substr would otherwise throw.
    for (int skip = 0; skip < 2; ++skip) line = trim(line.substr(std::min(line.find_first_of(" \t"), line.size())));
    size_t end = std::min(line.find_first_of(" \t/"), line.size());
    std::string tail = line.substr(end);
    // Calling dispatch again, not execute, lets IF nest and keeps the inner command within the
    // same step budget and timing line.
    return dispatch(upper(line.substr(0, end)), tail, split_args(tail));
  }
  if (cmd == "ECHO") {
    out_ << trim(rest) << "\n";
    return true;
  }
  if (cmd == "MD" || cmd == "MKDIR" || cmd == "RD" || cmd == "RMDIR" || cmd == "DEL" || cmd == "ERASE" ||
      cmd == "REN" || cmd == "RENAME")
    return cmd_change(cmd, args);
  if (cmd == "XCOPY") return cmd_xcopy(args);
  if (cmd == "RUN") return cmd_run(rest);
  if (cmd == "LH" || cmd == "LOADHIGH") return cmd_lh(rest);
  if (cmd == "VANTORIX") return cmd_program(trim(rest), false);
  if (cmd == "MEM") return cmd_mem();
  if (cmd == "DRIVES") return cmd_drives();
  if (cmd == "TRACE") return cmd_trace(args);
  if (cmd == "TIME") return cmd_time(args);
  if (cmd == "SWAP") return cmd_swap(args, false, false);
  if (cmd == "EJECT") return cmd_swap(args, true, false);
  if (cmd == "INSERT") return cmd_swap(args, false, true);
  if (cmd == "REMOVE") return cmd_remove();
  if (cmd == "VANTORIX") return cmd_vantorix(rest);
  if (cmd == "REM") return true;
  if (cmd == "EXIT") {
    // This only sets the flag; run_lines, or whoever else feeds lines in, has to look at it and
    // stop.
    exited_ = true;
    return true;
  }
  out_ << "Bad command or file name\n";
  return false;
}

// ---------------------------------------------------------------- CD, drive

bool shell::cmd_drive(char letter) {
  uint8_t d = uint8_t(std::toupper(uint8_t(letter)) - 'A');
  api_.set_drive(d);
  // DOS's select-drive call reports no error for a bad letter, so the current drive is read back
  // to see whether the change took.
  if (api_.current_drive() != d) {
    out_ << "Invalid drive specification\n";
    return false;
  }
  return true;
}

bool shell::cmd_cd(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    out_ << "Too many parameters - " << args[1] << "\n";
    return false;
  }
  std::string a = args.empty() ? "" : args[0];
  if (a.empty() || (a.size() == 2 && a[1] == ':')) {
    // getcwd numbers drives from 1 for A, with 0 for the current one, so D is 3 here and is passed
    // as 4.
    int drive = a.empty() ? api_.current_drive() : drive_of(a);
    auto cwd = api_.getcwd(uint8_t(drive + 1));
    if (!cwd.ok) return fail_with(drive);
    out_ << char('A' + drive) << ":\\" << cwd.value << "\n";
    return true;
  }
  // Only the not-found errors become "Invalid directory"; a drive failure keeps its own message.
  if (!api_.chdir(a)) return fail_with(drive_of(a), "Invalid directory");
  return true;
}

// ---------------------------------------------------------------- helpers

std::vector<std::string> split_commands(const std::string& text) {
  // Separators inside double quotes don't split, and the quotes stay in the text. A quote left
  // open makes all that follows one command. Empty pieces, as in "DIR;;CD", are dropped.
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if ((c == ';' || c == '\n') && !quoted) {
      if (!trim(cur).empty()) out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last command has no separator after it, so it is added here.
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

std::vector<std::string> demo_commands(const std::string& host_dir) {
  std::string q = "\"" + host_dir + "\"";
  std::string tree = "\"" + (fs::path(host_dir) / "SAMPLE").string() + "\"";
  // The order matters: D: has to come before CD DOCS, and that before TYPE INTRO.TXT, since both
  // names are relative. C: leaves the CD-ROM drive before REMOVE runs.
  return {"DIR D:\\ /S",
          "D:",
          "CD DOCS",
          "CD",
          "TYPE INTRO.TXT",
          "CD ..",
          "COPY D:\\README.TXT " + q,
          "XCOPY D:\\ " + tree + " /S",
          "VOL",
          "DRIVES",
          "MEM",
          "C:",
          "REMOVE"};
}

}  // namespace rig
