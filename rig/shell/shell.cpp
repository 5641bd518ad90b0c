// The simulator's shell commands, each built from INT 21h calls as a DOS
// program would make them.
#include "rig/shell/shell.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "resident/state.h"

namespace rig {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t attr_label = 0x08, attr_dir = 0x10;
// e_file and e_no_more stay apart because find_all takes 18 as the normal end of a search in every
// case, but 2 only while nothing has been found.
constexpr uint16_t e_file = 2, e_path = 3, e_denied = 5, e_drive = 15, e_no_more = 18;

std::string upper(std::string s) {
  // The cast to uint8_t matters where char is signed: a byte above 7Fh would be negative, and
  // toupper is undefined for that.
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

std::string trim(const std::string& s) {
  // Both searches fail together on a blank string, so testing a alone is enough. For "  AB " a is
  // 2 and b is 3, which gives a length of 2.
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

std::string commas(uint64_t v) {
  std::string s = std::to_string(v);
  // The index is signed because a string under three digits makes it negative. Stopping above 0
  // keeps a comma off the front: "123456" gets one at 3 and the loop ends at 0.
  for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(size_t(i), ",");
  return s;
}

std::string pad_left(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }
std::string pad_right(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

bool wild(const std::string& s) { return s.find_first_of("?*") != std::string::npos; }

// A root such as "D:\" already ends in a backslash and must not get a second one; "D:\DOCS" needs
// one before the name.
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

// Walks that go into subdirectories must skip these two entries: following "." would list the same
// directory again without end.
bool dot_entry(const found_file& f) { return f.name == "." || f.name == ".."; }

// "03-21-96  10:15a" from DOS's date and time words.
std::string dos_stamp(uint16_t date, uint16_t time) {
  // The date word holds years since 1980 from bit 9 up, the month in bits 5 to 8 and the day
  // below. 2075h gives 16, 3 and 21, so 03-21-96; the time word 51E0h gives 10:15. The low five
  // bits of the time, the seconds, are not shown.
  unsigned year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
  unsigned hour = time >> 11, minute = (time >> 5) & 63;
  char b[32];
  // hour % 12 is 0 at midnight and at noon, and both print as 12: hour 0 is "12:00a" and hour 12
  // is "12:00p".
  std::snprintf(b, sizeof b, "%02u-%02u-%02u  %2u:%02u%c", month, day, year % 100, hour % 12 ? hour % 12 : 12, minute,
                hour < 12 ? 'a' : 'p');
  return b;
}

// The error messages DOS prints for the codes a command meets.
const char* dos_message(uint16_t code) {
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
  static const char* texts[] = {"Write protect error", "Unknown unit error",   "Not ready",   "Bad command",
                                "Data error",          "Bad call format",      "Seek error",  "Non-DOS disk",
                                "Sector not found",    "Printer out of paper", "Write fault", "Read fault",
                                "General failure"};
  // Subtracting 19 turns the DOS code into an index: 19 gives the write protect text and 31 the
  // thirteenth, "General failure". A null result lets error_text go on to its other tables.
  if (code >= 19 && code <= 31) return texts[code - 19];
  if (code == 34) return "Invalid disk change";
  return nullptr;
}

const char* multiplex_name(uint16_t ax) {
  // AH picks the family and, for 11h, AL the function. Other families give an empty string, so the
  // trace line shows only their registers; an AL that is not listed is still named as a redirector
  // call.
  if ((ax >> 8) == 0x15) return "CD-ROM extension";
  if ((ax >> 8) != 0x11) return "";
  switch (ax & 0xFF) {
    case 0x00:
      return "installation check";
    case 0x04:
      return "remove";
    case 0x05:
      return "chdir";
    case 0x06:
      return "close";
    case 0x08:
      return "read";
    case 0x0C:
      return "disk space";
    case 0x0F:
      return "get attributes";
    case 0x16:
      return "open";
    case 0x1B:
      return "find first";
    case 0x1C:
      return "find next";
    case 0x1D:
      return "close all";
    case 0x20:
      return "flush";
    case 0x21:
      return "seek from end";
    case 0x22:
      return "process end";
    case 0x23:
      return "qualify";
    case 0x2B:
      return "generic IOCTL";
    case 0x2D:
      return "extended attributes";
    case 0x2E:
      return "extended open";
    default:
      return "redirector";
  }
}

std::string describe_request(const std::string& driver, const cd_request& q) {
  char b[160];
  // Commands 3 and 128 have fields worth showing, the IOCTL code or the start sector; any other
  // command prints only its number and status. 128 is 80h, READ LONG.
  if (q.command == 3)
    std::snprintf(b, sizeof b, "%s unit %u: IOCTL input %02Xh, %u bytes -> %04X", driver.c_str(), q.unit, q.ioctl_code,
                  q.count, q.status);
  else if (q.command == 128)
    std::snprintf(b, sizeof b, "%s unit %u: READ LONG sector %u x %u -> %04X", driver.c_str(), q.unit, q.start, q.count,
                  q.status);
  else
    std::snprintf(b, sizeof b, "%s unit %u: command %02Xh -> %04X", driver.c_str(), q.unit, q.command, q.status);
  return b;
}

// A whitespace-separated word that is only switches: "/S", "/S/B".
bool switch_word(const std::string& w) {
  // Switches come in pairs of a slash and one character, so an odd length cannot match. "/S/B"
  // passes and "/tmp" fails at its third character, but a host path such as "/a/b" passes as well,
  // which is why split_args looks at the quotes.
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
    // Blanks at the end of the line lead here; without the test they would add an empty word.
    if (i >= rest.size()) break;
    std::string w;
    bool quoted = false;
    // Quotes may open or close in the middle of a word and are dropped from it: "A B"C gives the
    // single word A BC. A quote that is never closed takes in the rest of the line, and a bare
    // pair of quotes gives an empty word.
    while (i < rest.size() && (quoted || !std::isspace(uint8_t(rest[i])))) {
      if (rest[i] == '"')
        quoted = !quoted;
      else
        w += rest[i];
      ++i;
    }
    // At least one character was consumed, so i - 1 is valid. A word that ended in a quote is left
    // alone: "/a/b" in quotes stays one path, without them it becomes /A and /B. Switches are put
    // in upper case here, so the commands compare with capitals only.
    if (switch_word(w) && rest[i - 1] != '"')
      for (size_t k = 0; k < w.size(); k += 2) out.push_back(upper(w.substr(k, 2)));
    else
      out.push_back(w);
  }
  return out;
}

// Give ext in lower case and without the dot, as only the path's letters are lowered: "GAME.CUE"
// matches "cue". The length test comes first because the index of the dot would otherwise wrap
// below zero.
bool has_ext(const std::string& path, const char* ext) {
  size_t n = std::strlen(ext);
  if (path.size() <= n || path[path.size() - n - 1] != '.') return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(uint8_t(path[path.size() - n + i])) != ext[i]) return false;
  return true;
}

}  // namespace

std::shared_ptr<disc> load_disc_image(const std::string& path) {
  auto fail = [](const std::string& m) { throw std::runtime_error(m); };
  // The checks on size apply to images read as plain 2048-byte sectors. Files ending in cue or trk
  // skip them and are left to open_disc.
  if (!has_ext(path, "cue") && !has_ext(path, "trk")) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("cannot open disc image '" + path + "': " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail("disc image '" + path + "' is not a regular file");
    // An empty file needs its own test, since 0 is a multiple of 2048 and would pass the next one.
    if (st.st_size == 0) fail("disc image '" + path + "' is empty");
    // 4096 bytes pass as two sectors; 5000 leave a remainder of 904 and are refused with the size
    // in the message.
    if (st.st_size % 2048 != 0)
      fail("disc image '" + path + "' is " + std::to_string(st.st_size) +
           " bytes, not a whole number of 2048-byte sectors");
  }
  std::shared_ptr<disc> d = open_disc(path);
  // This also covers the cue and trk files that skipped the size checks.
  if (d->lead_out() == 0) fail("disc image '" + path + "' holds no sectors");
  return d;
}

// ---------------------------------------------------------------- tracing

// The trace hook: a handler at the head of the INT 2Fh chain that prints the
// registers of every multiplex call, calls the previous handler as an
// interrupt would, prints the driver requests made meanwhile and the
// registers that came back. It outlives the shell (a program may have hooked
// INT 2Fh after it, so it cannot always be unlinked); without a shell it only
// passes calls on.
struct shell::trace_state {
  pc* p = nullptr;
  // Set to null when the shell goes away, as the handler may live longer than the right to use the
  // stream. enter and flush_requests test it before they write.
  std::ostream* out = nullptr;
  bool on = false;
  uint16_t seg = 0;  // the handler's gate, at seg:0000
  // The handler that stood in the vector when the hook was set. enter passes calls to it, and
  // unhook_trace puts it back.
  uint16_t prev_seg = 0, prev_off = 0;
  // The number of traced calls now in progress. A multiplex call made while another is being
  // handled is printed two columns further in.
  int depth = 0;
  std::vector<size_t> shown;  // driver log entries printed, per driver
  size_t xms_shown = 0;       // XMS calls printed

  // Prints the log entries that have not been printed yet and moves the counters past them. It
  // runs before a call, so that earlier requests do not seem to belong to it, again after the
  // call, and once at the end of a command through flush_trace.
  void flush_requests() {
    if (!out) return;
    auto& drivers = p->cdroms();
    // Keeps one counter for each driver, so the index below is valid even if the number of drivers
    // has changed; a new counter starts at 0.
    shown.resize(drivers.size(), 0);
    for (size_t k = 0; k < drivers.size(); ++k) {
      auto& log = drivers[k]->log;
      if (shown[k] > log.size()) shown[k] = log.size();  // someone cleared it
      for (; shown[k] < log.size(); ++shown[k])
        *out << std::string(size_t(2 * depth + 4), ' ') << describe_request(drivers[k]->name(), log[shown[k]]) << "\n";
    }
    // And the calls of the XMS driver, the program's /X cache.
    if (xms_driver* x = p->xms()) {
      // The same guard as for the drivers: if the log became shorter, the counter moves back to
      // its end, and entries added later are printed again.
      if (xms_shown > x->log.size()) xms_shown = x->log.size();
      for (; xms_shown < x->log.size(); ++xms_shown)
        *out << std::string(size_t(2 * depth + 4), ' ') << x->describe(x->log[xms_shown]) << "\n";
    }
  }

  gate_result enter(cpu_regs& r) {
    machine& m = p->mach();
    if (!on || !out) {
      // With tracing off the handler leaves no trace of itself: it sends control to the previous
      // handler with the caller's frame untouched, and that handler's IRET goes straight back to
      // the caller.
      r.cs = prev_seg, r.ip = prev_off;
      return gate_result::jump;
    }
    flush_requests();
    std::string ind(size_t(2 * depth + 2), ' ');
    // The caller's flags as saved on the stack by the INT. The carry shown on entry comes from
    // here, and the interrupt flag is put back from it at the end.
    const uint16_t frame = m.frame_flags(r);
    char b[200];
    std::snprintf(b, sizeof b, "%sINT 2Fh AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X CF=%d  %s\n",
                  ind.c_str(), r.ax(), r.bx(), r.cx(), r.dx(), r.si(), r.di(), r.ds, r.es, frame & 1,
                  multiplex_name(r.ax()));
    *out << b;
    // The previous handler sees what it would see when reached by a jump: the
    // same registers, flags and an interrupt frame holding the caller's flags.
    cpu_regs c = r;
    // The flags pushed here and the return address of the far call make the three words that the
    // handler's IRET takes off, as with PUSHF and CALL FAR. Without the push the IRET would take a
    // word too many.
    m.push16(c, frame);
    ++depth;
    // The depth must go down again even if the call below throws, or later trace lines would stay
    // indented; the destructor sees to that on both ways out.
    struct leave {
      int& d;
      ~leave() { --d; }
    } guard{depth};
    m.call_far(prev_seg, prev_off, c);
    // What the previous handler asked of the drivers is printed between the entry line and the
    // result line, before the registers that came back.
    flush_requests();
    std::snprintf(b, sizeof b, "%s  -> AX=%04X BX=%04X CX=%04X DX=%04X CF=%d\n", ind.c_str(), c.ax(), c.bx(), c.cx(),
                  c.dx(), c.flags & 1);
    *out << b;
    // The results go back to the caller, but CS, IP, SS and ESP do not: r has to return through
    // its own frame, while those in c belong to the inner call.
    r.eax = c.eax, r.ebx = c.ebx, r.ecx = c.ecx, r.edx = c.edx, r.esi = c.esi, r.edi = c.edi, r.ebp = c.ebp;
    r.ds = c.ds, r.es = c.es, r.fs = c.fs, r.gs = c.gs;
    // 0200h is the interrupt flag. It is taken from the caller and the other flags from the
    // handler: flags 0001h with a frame of 0202h give 0201h, so the carry reaches the caller and
    // interrupts stay as they were.
    m.set_frame_flags(r, uint16_t((c.flags & ~0x0200) | (frame & 0x0200)));
    return gate_result::ret;
  }
};

void shell::hook_trace() {
  machine& m = p_.mach();
  // The gate is placed once and used again when tracing is turned off and on, so driver space is
  // taken only the first time.
  if (!trace_) {
    trace_ = std::make_shared<trace_state>();
    trace_->p = &p_;
    trace_->out = &out_;
    trace_->seg = p_.kernel().alloc_driver_space(1);
    // The gate's function holds a reference of its own, so the state stays alive for as long as
    // the machine keeps the gate, even after the shell has dropped trace_.
    std::shared_ptr<trace_state> keep = trace_;
    m.place_gate(
        trace_->seg, 0, gate_kind::iret, [keep](cpu_regs& r) { return keep->enter(r); }, "shell trace");
  }
  // Already at the head of the chain. Going on would store the gate as its own previous handler,
  // and enter would then call itself without end.
  if (m.vector_seg(0x2F) == trace_->seg && m.vector_off(0x2F) == 0) return;
  trace_->prev_seg = m.vector_seg(0x2F), trace_->prev_off = m.vector_off(0x2F);
  m.set_vector(0x2F, trace_->seg, 0);
  // Counting starts from the present length of the logs, so requests made before the hook was set
  // are not printed as if they were new.
  trace_->shown.clear();
  for (auto& d : p_.cdroms()) trace_->shown.push_back(d->log.size());
  trace_->xms_shown = p_.xms() ? p_.xms()->log.size() : 0;
}

void shell::unhook_trace() {
  machine& m = p_.mach();
  // Only the head of the chain can be taken out. If another handler was set later, writing the old
  // vector back would cut that one off too, so the gate stays where it is.
  if (trace_ && m.vector_seg(0x2F) == trace_->seg && m.vector_off(0x2F) == 0)
    m.set_vector(0x2F, trace_->prev_seg, trace_->prev_off);
}

void shell::set_trace(bool on) {
  if (on) {
    hook_trace();
    trace_->on = true;
  } else if (trace_) {
    // The flush has to come before the flag is cleared, because flush_trace prints nothing once
    // tracing is off.
    flush_trace();
    trace_->on = false;
    unhook_trace();
  }
}

void shell::flush_trace() {
  if (trace_ && trace_->on) trace_->flush_requests();
}

// ---------------------------------------------------------------- the shell

shell::shell(pc& p, std::ostream& out, shell_config cfg) : p_(p), api_(p), out_(out), cfg_(cfg), timing_(cfg.timing) {}

// Unhooking comes first but may leave the gate in the chain. Clearing on and out then makes enter
// pass calls along without touching the shell's stream.
shell::~shell() {
  if (trace_) {
    unhook_trace();
    trace_->on = false;
    trace_->out = nullptr;
  }
}

// Turns CR LF into a plain newline for the host and leaves a lone CR alone. The test of i + 1
// keeps a CR at the very end from reading past the string.
void shell::say(const std::string& s) {
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) t += s[i];
  out_ << t;
}

// Asks DOS afresh each time, so a drive change or CD made by a program shows at the next prompt.
// If the directory cannot be read, only the letter and ">" are shown.
std::string shell::prompt() {
  uint8_t d = api_.current_drive();
  std::string s(1, char('A' + d));
  auto cwd = api_.getcwd(0);
  if (!cwd.ok) return s + ">";
  return s + ":\\" + cwd.value + ">";
}

void shell::show_prompt() {
  if (!first_) out_ << "\n";
  first_ = false;
  out_ << prompt() << std::flush;
}

bool shell::install(const std::string& args) {
  std::string shown = "C:\\>VANTORIX" + (args.empty() ? std::string() : " " + args);
  if (!first_) out_ << "\n";
  first_ = false;
  out_ << shown << "\n";
  run_result r;
  try {
    // Either an exception or a program that does not stay resident sets failed_. In the second
    // case its output has been printed, which is where its reason would stand.
    r = p_.run(args);
  } catch (const std::exception& e) {
    out_ << "vantorix-sim: " << e.what() << "\n";
    failed_ = true;
    return false;
  }
  say(r.output);
  if (!r.resident) failed_ = true;
  return r.resident;
}

bool shell::run_lines(const std::vector<std::string>& lines) {
  // The result is true only if every line that ran succeeded. A failure does not stop the list;
  // EXIT does, and the lines after it are not run.
  bool ok = true;
  for (const auto& l : lines) {
    if (exited_) break;
    ok = execute(l) && ok;
  }
  return ok;
}

int shell::drive_of(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(uint8_t(path[0]))) return std::toupper(uint8_t(path[0])) - 'A';
  return api_.current_drive();
}

// The order of the tests matters. A critical error names the drive and wins; the caller's own
// wording replaces only codes 2, 3 and 18; then comes the general table, and a code found nowhere
// is printed as a number.
std::string shell::error_text(int drive, const char* not_found) {
  uint16_t code = api_.last_error().code;
  if (const char* c = critical_message(code)) return std::string(c) + " reading drive " + char('A' + drive);
  if (not_found && (code == e_file || code == e_path || code == e_no_more)) return not_found;
  if (const char* m = dos_message(code)) return m;
  return "DOS error " + std::to_string(code);
}

// Returns false in every case, so a command can print the reason and leave in one statement.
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
  if (line.empty()) return true;
  // The command word ends at a blank or a switch; CD and CHDIR also at a dot
  // or a backslash ("CD..", "CD\"), as DOS reads them.
  size_t end = 0;
  while (end < line.size() && !std::isspace(uint8_t(line[end])) && line[end] != '/') ++end;
  std::string word = upper(line.substr(0, end));
  // CHDIR and CD may run straight into their argument. In "CD\DOCS" the character after the two
  // letters is a backslash, so end moves back to 2 and the rest is "\DOCS", which reaches cmd_cd
  // as its argument.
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
  // The step count and the budget start again for each command. Both are set before dispatch, as
  // any program code the command causes to run counts against them.
  m.steps_run = 0;
  m.run_budget = p_.which() == backend::cpu ? cfg_.command_steps : cfg_.command_steps / 20;
  const sim_clock& clock = p_.mach().clock;
  uint64_t ps0 = clock.now_ps(), ticks0 = clock.ticks();
  std::vector<size_t> marks;
  for (auto& d : p_.cdroms()) marks.push_back(d->log.size());
  try {
    ok = dispatch(word, rest, split_args(rest));
  } catch (const std::exception& e) {
    out_ << "vantorix-sim: " << e.what() << "\n";
    ok = false;
  }
  m.run_budget = 0;
  flush_trace();
  // Only log entries after the marks count, sorted into IOCTL (3), READ LONG (128) and others.
  // TIME itself gets no such line, so turning the timing on does not print one at once.
  if (timing_ && word != "TIME") {
    size_t ioctls = 0, reads = 0, others = 0;
    for (size_t k = 0; k < marks.size() && k < p_.cdroms().size(); ++k) {
      const auto& log = p_.cdroms()[k]->log;
      for (size_t i = marks[k]; i < log.size(); ++i)
        ++(log[i].command == 3 ? ioctls : log[i].command == 128 ? reads : others);
    }
    char b[160];
    std::snprintf(b, sizeof b, "[time %.1f ms; requests: %zu IOCTL, %zu READ LONG%s; %llu tick(s)]",
                  double(clock.now_ps() - ps0) / 1e9, ioctls, reads,
                  others ? (", " + std::to_string(others) + " other").c_str() : "",
                  (unsigned long long)(clock.ticks() - ticks0));
    out_ << b << "\n";
  }
  out_ << std::flush;
  if (!ok) failed_ = true;
  return ok;
}

bool shell::dispatch(const std::string& cmd, const std::string& rest, const std::vector<std::string>& args) {
  // A drive change must stand alone: "D:" is taken here, while "D: X" has an argument, matches
  // nothing below and ends as a bad command.
  if (cmd.size() == 2 && cmd[1] == ':' && std::isalpha(uint8_t(cmd[0])) && args.empty()) return cmd_drive(cmd[0]);
  if (cmd == "DIR") return cmd_dir(args);
  if (cmd == "CD" || cmd == "CHDIR") return cmd_cd(args);
  if (cmd == "TYPE") return cmd_type(args);
  if (cmd == "VOL") return cmd_vol(args);
  if (cmd == "ATTRIB") return cmd_attrib(args);
  if (cmd == "TREE") return cmd_tree(args);
  if (cmd == "TRUENAME") return cmd_truename(args);
  if (cmd == "COPY") return cmd_copy(args);
  if (cmd == "XCOPY") return cmd_xcopy(args);
  if (cmd == "RUN") return cmd_run(rest);
  if (cmd == "MEM") return cmd_mem();
  if (cmd == "DRIVES") return cmd_drives();
  if (cmd == "TRACE") return cmd_trace(args);
  if (cmd == "TIME") return cmd_time(args);
  if (cmd == "SWAP") return cmd_swap(args, false, false);
  if (cmd == "EJECT") return cmd_swap(args, true, false);
  if (cmd == "INSERT") return cmd_swap(args, false, true);
  if (cmd == "REMOVE") return cmd_remove();
  if (cmd == "REM") return true;
  if (cmd == "EXIT") {
    exited_ = true;
    return true;
  }
  out_ << "Bad command or file name\n";
  return false;
}

// ---------------------------------------------------------------- names

// A path as DIR, COPY and ATTRIB read it: a directory (list everything in
// it) or a directory and a name pattern. The directory is qualified by DOS
// (60h), so "D:\DOCS" whatever the current directory.
struct shell::target {
  std::string dir;     // "D:\", "D:\DOCS"
  std::string name;    // "*.*", "*.TXT", "README.TXT"
  bool named = false;  // name came from the path (not "*.*" for a directory)
  // For searches only: the directory is already qualified, so the pattern does not depend on the
  // current drive or directory.
  std::string pattern() const { return join_path(dir, name); }
};

bool shell::resolve(const std::string& path, target& t) {
  std::string dirpart;
  t.name = "*.*";
  t.named = false;
  // Cuts at the last backslash or colon. "D:\DOCS\*.TXT" gives "D:\DOCS" and "*.TXT"; a bare name
  // leaves dirpart empty, which means the current directory.
  auto split = [&] {
    size_t pos = path.find_last_of("\\:");
    t.named = true;
    if (pos == std::string::npos) {
      t.name = path;
    } else {
      dirpart = path.substr(0, pos + 1);
      // The backslash is dropped except in a root: "D:\DOCS\" becomes "D:\DOCS", but "D:\" keeps
      // it, because "D:" alone would mean the current directory of D.
      if (path[pos] == '\\' && pos > 0 && path[pos - 1] != ':') dirpart.pop_back();
      t.name = path.substr(pos + 1);
    }
  };
  if (path.empty() || path.back() == ':' || path.back() == '\\') {
    dirpart = path;
  } else if (!wild(path)) {
    // A name without wildcards may be a directory or a file, and only DOS can tell. A failure here
    // is not reported: the name is split off and the search that follows finds that it is missing.
    auto a = api_.getattr(path);
    if (a.ok && (a.value & attr_dir))
      dirpart = path;
    else
      split();
  } else {
    split();
  }
  // "." stands for the current directory, and "D:" becomes "D:." so that DOS qualifies the current
  // directory of D and not its root.
  std::string q = dirpart.empty() ? "." : dirpart.back() == ':' ? dirpart + "." : dirpart;
  auto tn = api_.truename(q);
  if (!tn.ok) return fail_with(drive_of(path));
  t.dir = tn.value;
  return true;
}

bool shell::find_all(const std::string& pattern, uint16_t attr, std::vector<found_file>& out, bool quiet_missing) {
  out.clear();
  auto f = api_.find_first(pattern, attr);
  while (f.ok && out.size() < 200000) {
    out.push_back(f.value);
    f = api_.find_next();
  }
  // Even a complete search ends in an error, so the code decides. 18 is the normal end. 2 with no
  // entry returns true with out empty, and 3 is forgiven only with quiet_missing. Any other code
  // is printed and gives false, with the entries found so far left in out.
  uint16_t code = api_.last_error().code;
  if (code == e_no_more || ((code == e_file || code == e_path) && out.empty() && quiet_missing)) return true;
  if (code == e_file && out.empty()) return true;  // the caller says "File not found"
  return fail_with(drive_of(pattern));
}

// There are three outcomes: false for an error, true with has false for a disc without a label,
// and true with has and text set. text is not touched unless a label was found. With err the
// message goes there and nothing is printed, so cmd_drives can put it in its table.
bool shell::label(int drive, std::string& text, bool& has, std::string* err) {
  has = false;
  std::string pattern = std::string(1, char('A' + drive)) + ":\\*.*";
  auto f = api_.find_first(pattern, attr_label);
  if (!f.ok) {
    uint16_t code = api_.last_error().code;
    if (code == e_file || code == e_no_more || code == e_path) return true;
    if (!err) return fail_with(drive);
    *err = error_text(drive);
    return false;
  }
  // The search may hand back an ordinary entry; without the label bit it counts as no label.
  if (!(f.value.attr & attr_label)) return true;
  // DOS hands the label back as a file name, a dot after the eighth
  // character; the label itself has none.
  std::string n = f.value.name;
  // The part before the dot is filled to eight characters before the rest is joined on, so blanks
  // inside the label survive: "ABC.DEF" becomes "ABC", five blanks and "DEF".
  if (size_t dot = n.find('.'); dot != std::string::npos) n = pad_right(n.substr(0, dot), 8) + n.substr(dot + 1);
  while (!n.empty() && n.back() == ' ') n.pop_back();
  text = n;
  has = true;
  return true;
}

bool shell::volume_line(int drive) {
  std::string text;
  bool has = false;
  if (!label(drive, text, has)) return false;
  char d = char('A' + drive);
  if (has)
    out_ << " Volume in drive " << d << " is " << text << "\n";
  else
    out_ << " Volume in drive " << d << " has no label\n";
  return true;
}

// ---------------------------------------------------------------- DIR

struct shell::totals {
  uint64_t files = 0, bytes = 0;
};

namespace {
std::string count_line(uint64_t files, uint64_t bytes) {
  return pad_left(commas(files), 9) + " file(s) " + pad_left(commas(bytes), 14) + " bytes\n";
}
}  // namespace

bool shell::dir_walk(const std::string& dir, const std::string& name, bool sub, bool wide, bool bare, totals& all,
                     bool& any) {
  std::vector<found_file> found;
  // 16h adds directories (10h), system (04h) and hidden (02h) files to the ordinary ones. With /S
  // a directory without a match is normal, so sub also silences a missing name.
  if (!find_all(join_path(dir, name), 0x16, found, sub)) return false;
  if (bare) {
    for (const auto& f : found)
      if (!dot_entry(f)) out_ << (sub ? join_path(dir, f.name) : f.name) << "\n";
  } else if (!found.empty() || !sub) {
    // any is still false at the first directory printed, so the blank line appears only between
    // listings.
    if (sub && any) out_ << "\n";
    out_ << " Directory of " << dir << "\n\n";
    if (found.empty()) {
      out_ << "File not found\n";
      return false;
    }
    totals here;
    size_t col = 0;
    for (const auto& f : found) {
      // Directories count as files in the total, the dot entries included, but add no bytes.
      ++here.files;
      bool is_dir = f.attr & attr_dir;
      if (!is_dir) here.bytes += f.size;
      if (wide) {
        out_ << pad_right(is_dir ? "[" + f.name + "]" : f.name, 16);
        // Five names of 16 columns fill an 80-column line. If the last row is short, the test of
        // col after the loop ends it.
        if (++col == 5) out_ << "\n", col = 0;
        continue;
      }
      // "README.TXT" is split into "README" and "TXT" for the two columns. The dot entries are
      // kept whole, as their dots do not start an extension.
      std::string base = f.name, ext;
      if (!dot_entry(f))
        if (size_t dot = f.name.find('.'); dot != std::string::npos)
          base = f.name.substr(0, dot), ext = f.name.substr(dot + 1);
      out_ << pad_right(base, 8) << " " << pad_right(ext, 3)
           << (is_dir ? std::string(" <DIR>        ") : pad_left(commas(f.size), 14)) << " "
           << dos_stamp(f.date, f.time) << "\n";
    }
    if (wide && col) out_ << "\n";
    out_ << count_line(here.files, here.bytes);
    all.files += here.files, all.bytes += here.bytes;
  }
  if (!found.empty()) any = true;
  if (!sub) return true;
  std::vector<found_file> dirs;
  // A second search with "*.*" is needed because a pattern such as "*.TXT" would not match the
  // subdirectories. The list is complete before the walk goes down: find_next names no search, so
  // searches must not be interleaved.
  if (!find_all(join_path(dir, "*.*"), 0x16, dirs, true)) return false;
  for (const auto& d : dirs)
    if ((d.attr & attr_dir) && !dot_entry(d))
      if (!dir_walk(join_path(dir, d.name), name, sub, wide, bare, all, any)) return false;
  return true;
}

bool shell::cmd_dir(const std::vector<std::string>& args) {
  bool sub = false, wide = false, bare = false;
  std::string path;
  for (const auto& a : args) {
    if (a == "/S")
      sub = true;
    else if (a == "/W")
      wide = true;
    else if (a == "/B")
      bare = true;
    else if (a[0] == '/' && a.size() == 2) {
      out_ << "Invalid switch - " << a << "\n";
      return false;
    } else if (path.empty())
      path = a;
    else {
      out_ << "Too many parameters - " << a << "\n";
      return false;
    }
  }
  target t;
  if (!resolve(path, t)) return false;
  int drive = t.dir[0] - 'A';
  if (!bare && !volume_line(drive)) return false;
  totals all;
  bool any = false;
  if (!dir_walk(t.dir, t.name, sub, wide, bare, all, any)) return false;
  // A plain DIR without a match has printed its message in dir_walk and left above, so what comes
  // here is /S or /B.
  if (!any) {
    if (sub || bare) out_ << "File not found\n";
    return false;
  }
  if (bare) return true;
  if (sub) out_ << "\n     Total files listed:\n" << count_line(all.files, all.bytes);
  disk_space ds = api_.disk_free(uint8_t(drive + 1));
  // Sectors per cluster times free clusters times bytes per sector: 4 x 1000 x 512 is 2,048,000.
  // The cast widens the product first, as three 16-bit values can exceed 32 bits. An invalid
  // answer is shown as 0 bytes free.
  uint64_t free_bytes = ds.valid() ? uint64_t(ds.ax) * ds.bx * ds.cx : 0;
  out_ << std::string(18, ' ') << pad_left(commas(free_bytes), 14) << " bytes free\n";
  return true;
}

// ---------------------------------------------------------------- CD, drive, TYPE, VOL, TRUENAME

bool shell::cmd_drive(char letter) {
  uint8_t d = uint8_t(std::toupper(uint8_t(letter)) - 'A');
  api_.set_drive(d);
  // The drive asked for is compared with the one now in force; that is how a letter without a
  // drive is noticed.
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
  // Without a directory CD only reports: "CD" the current drive and "CD E:" drive E, without
  // changing to it. Anything else is a change of directory.
  if (a.empty() || (a.size() == 2 && a[1] == ':')) {
    int drive = a.empty() ? api_.current_drive() : drive_of(a);
    auto cwd = api_.getcwd(uint8_t(drive + 1));
    if (!cwd.ok) return fail_with(drive);
    out_ << char('A' + drive) << ":\\" << cwd.value << "\n";
    return true;
  }
  if (!api_.chdir(a)) return fail_with(drive_of(a), "Invalid directory");
  return true;
}

bool shell::cmd_type(const std::vector<std::string>& args) {
  if (args.empty()) {
    out_ << "Required parameter missing\n";
    return false;
  }
  bool ok = true;
  for (const auto& a : args) {
    if (wild(a)) {
      out_ << "Invalid filename or file not found\n";
      ok = false;
      continue;
    }
    auto h = open_for(a);
    if (!h.ok) {
      // fail_with stands on the left so that the message is printed even when an earlier file has
      // failed. TYPE goes on with the next name and reports failure at the end.
      ok = fail_with(drive_of(a)) && ok;
      continue;
    }
    if (!ask_ext_attr(h.value, ea_use::type)) {
      // The message is made before the handle is closed, because the close is a DOS call too and
      // may replace the error code.
      ok = fail_with(drive_of(a)) && ok;
      api_.close(h.value);
      continue;
    }
    for (;;) {
      auto got = api_.read(h.value, dos_api::read_chunk);
      if (!got.ok) {
        ok = fail_with(drive_of(a)) && ok;
        break;
      }
      std::string text(got.value.begin(), got.value.end());
      // TYPE stops at an end-of-file mark, as DOS's does.
      size_t eof = text.find('\x1A');
      // Without a mark eof is npos, and substr gives the whole text. A read shorter than
      // read_chunk is the last one; a file that fills the last chunk exactly takes one more read,
      // which returns nothing.
      say(text.substr(0, eof));
      if (eof != std::string::npos || got.value.size() < dos_api::read_chunk) break;
    }
    api_.close(h.value);
  }
  return ok;
}

bool shell::cmd_vol(const std::vector<std::string>& args) {
  int drive = args.empty() ? api_.current_drive() : drive_of(args[0]);
  // Only a letter and a colon will do: "D:\" or "D" is refused here, even though drive_of has
  // already worked out a drive for it.
  if (!args.empty() && (args[0].size() != 2 || args[0][1] != ':')) {
    out_ << "Invalid drive specification\n";
    return false;
  }
  auto cwd = api_.getcwd(uint8_t(drive + 1));  // the drive must exist
  if (!cwd.ok) return fail_with(drive);
  return volume_line(drive);
}

bool shell::cmd_truename(const std::vector<std::string>& args) {
  auto t = api_.truename(args.empty() ? "." : args[0]);
  if (!t.ok) return fail_with(drive_of(args.empty() ? "" : args[0]));
  out_ << t.value << "\n";
  return true;
}

// ---------------------------------------------------------------- ATTRIB, TREE

bool shell::cmd_attrib(const std::vector<std::string>& args) {
  std::string path;
  for (const auto& a : args) {
    if (a[0] == '+' || a[0] == '-') {
      out_ << "Access denied - the CD-ROM drive is read-only; ATTRIB only shows attributes here\n";
      return false;
    }
    if (a == "/S") continue;
    path = a;
  }
  target t;
  if (!resolve(path.empty() ? "*.*" : path, t)) return false;
  std::vector<found_file> found;
  // 07h asks for read-only, hidden and system files besides the ordinary ones. Directories are not
  // asked for, and the loop skips them if they come.
  if (!find_all(t.pattern(), 0x07, found, false)) return false;
  bool any = false;
  for (const auto& f : found) {
    if (f.attr & attr_dir) continue;
    any = true;
    // Eleven columns with fixed places: attributes 27h give A, four blanks, then SHR and three
    // blanks before the path.
    std::string cols = "           ";
    if (f.attr & 0x20) cols[0] = 'A';
    if (f.attr & 0x04) cols[5] = 'S';
    if (f.attr & 0x02) cols[6] = 'H';
    if (f.attr & 0x01) cols[7] = 'R';
    out_ << cols << join_path(t.dir, f.name) << "\n";
  }
  if (!any) {
    out_ << "File not found - " << (path.empty() ? t.pattern() : path) << "\n";
    return false;
  }
  return true;
}

// ok is shared by the whole walk: once one directory cannot be read, every level above stops as
// well, and cmd_tree returns it as the result.
void shell::tree_walk(const std::string& dir, const std::string& indent, bool files, bool& ok) {
  std::vector<found_file> all;
  if (!ok || !find_all(join_path(dir, "*.*"), 0x16, all, true)) {
    ok = false;
    return;
  }
  std::vector<found_file> dirs, plain;
  for (const auto& f : all)
    if (f.attr & attr_dir) {
      if (!dot_entry(f)) dirs.push_back(f);
    } else {
      plain.push_back(f);
    }
  if (files && !plain.empty()) {
    // The bar is drawn beside the files only when subdirectories follow below them, as it leads
    // down to those.
    for (const auto& f : plain) out_ << indent << (dirs.empty() ? "    " : "|   ") << f.name << "\n";
    std::string gap = indent + (dirs.empty() ? "" : "|");
    // Trailing blanks are cut. If nothing but blanks is left, find_last_not_of gives npos, adding
    // 1 makes it 0, and the line comes out empty.
    out_ << gap.substr(0, gap.find_last_not_of(' ') + 1) << "\n";
  }
  for (size_t i = 0; i < dirs.size() && ok; ++i) {
    bool last = i + 1 == dirs.size();
    out_ << indent << (last ? "\\---" : "+---") << dirs[i].name << "\n";
    // Below the last directory there is nothing left to connect, so its children get four blanks;
    // the others get a bar. A child of the first of two directories therefore starts with "|   ".
    tree_walk(join_path(dir, dirs[i].name), indent + (last ? "    " : "|   "), files, ok);
  }
}

bool shell::cmd_tree(const std::vector<std::string>& args) {
  bool files = false;
  std::string path;
  for (const auto& a : args) {
    if (a == "/F")
      files = true;
    else if (a == "/A")
      continue;
    else if (a[0] == '/' && a.size() == 2) {
      out_ << "Invalid switch - " << a << "\n";
      return false;
    } else
      path = a;
  }
  auto tn = api_.truename(path.empty() ? "." : path.back() == ':' ? path + "." : path);
  if (!tn.ok) return fail_with(drive_of(path));
  auto a = api_.getattr(tn.value);
  // A root such as "D:\" is three characters long and is accepted whatever the attribute call
  // says. For longer paths, a file gives "Invalid path", and a failed call is reported through
  // DOS's own error.
  if (tn.value.size() > 3 && (!a.ok || !(a.value & attr_dir))) {
    if (a.ok) {
      out_ << "Invalid path - " << tn.value << "\n";
      return false;
    }
    return fail_with(drive_of(tn.value), "Invalid path");
  }
  std::string text;
  bool has = false;
  if (!label(tn.value[0] - 'A', text, has)) return false;
  out_ << "Directory PATH listing" << (has ? " for Volume " + text : std::string()) << "\n" << tn.value << "\n";
  bool ok = true;
  tree_walk(tn.value, "", files, ok);
  return ok;
}

// ---------------------------------------------------------------- COPY, XCOPY

struct shell::copy_stats {
  uint64_t bytes = 0, files = 0;
  // The length of all driver logs when the command began; progress subtracts it to count only this
  // command's requests.
  size_t requests_at_start = 0;
  // A progress line is on the screen. It has to be wiped with progress(st, true) before other text
  // is printed, or the two would mix.
  bool shown = false;
};

namespace {
size_t driver_requests(pc& p) {
  size_t n = 0;
  for (auto& d : p.cdroms()) n += d->log.size();
  return n;
}
}  // namespace

void shell::progress(copy_stats& st, bool last) {
  if (!cfg_.progress) return;
  if (last) {
    // 79 blanks and not 80, because a full line could move the cursor to the next one, and the
    // carriage return would then go back to the wrong line.
    if (st.shown) out_ << "\r" << std::string(79, ' ') << "\r" << std::flush;
    return;
  }
  // Only long copies: a few small files are done before anyone could read it.
  if (st.bytes < (256u << 10) && st.files < 20) return;
  size_t req = driver_requests(p_) - st.requests_at_start;
  std::string line =
      "  " + commas(st.bytes) + " bytes, " + commas(st.files) + " file(s), " + commas(req) + " driver requests";
  // Shown only when there were requests, which also keeps the division from a zero: 1,048,576
  // bytes in 16 requests are 65,536 each.
  if (req) line += ", " + commas(st.bytes / req) + " bytes per request";
  // Filling to 79 columns overwrites what a longer line left behind; cutting to 79 keeps the line
  // from wrapping.
  out_ << "\r" << pad_right(line.substr(0, 79), 79) << std::flush;
  st.shown = true;
}

bool shell::dos4_command() const {
  const dos_config& c = p_.kernel().config();
  return c.major == 4 && c.flavour == kernel_flavour::msdos;
}

dos_value<uint16_t> shell::open_for(const std::string& path) {
  // The way a file is opened follows the DOS version, so that the calls reaching DOS are those of
  // that version's own shell. Callers get a plain handle either way and close it themselves.
  if (!dos4_command()) return api_.open(path, 0);
  auto x = api_.ext_open(path, 0x0000, 0x0001);
  dos_value<uint16_t> v{x};
  v.value = x.value.handle;
  return v;
}

// TYPE asks and stops on an error; COPY asks the size (SI = FFFFh, CX = 0)
// and stops on an error; XCOPY asks the size without looking at the carry,
// then all the attributes, and stops on an error. Other shells do not ask.
bool shell::ask_ext_attr(uint16_t handle, ea_use use) {
  if (!dos4_command()) return true;
  auto size = api_.ext_attr(handle, 2, 0);
  if (use != ea_use::xcopy) return size.ok;
  // A failed size query counts as 0 and the second call decides the result. The size is held to
  // 200h: an answer of 300h asks for 200h bytes.
  uint16_t n = size.ok ? std::min<uint16_t>(size.value, 0x200) : 0;
  return api_.ext_attr(handle, 2, n).ok;
}

bool shell::copy_file(const std::string& src, const std::string& dst, copy_stats& st, bool xcopy) {
  auto h = open_for(src);
  if (!h.ok) return fail_with(drive_of(src));
  if (!ask_ext_attr(h.value, xcopy ? ea_use::xcopy : ea_use::copy)) {
    // The text is fetched before the close, which could change the last error, and printed after
    // the progress line has been wiped.
    std::string msg = error_text(drive_of(src));
    api_.close(h.value);
    progress(st, true);
    out_ << msg << "\n";
    return false;
  }
  // The host file is opened only after the DOS file could be opened and queried, so a source that
  // is missing does not empty a file that already exists under that name.
  std::ofstream f(dst, std::ios::binary | std::ios::trunc);
  if (!f) {
    api_.close(h.value);
    out_ << "vantorix-sim: cannot write '" << dst << "': " << std::strerror(errno) << "\n";
    return false;
  }
  for (;;) {
    auto got = api_.read(h.value, dos_api::read_chunk);
    if (!got.ok) {
      std::string msg = error_text(drive_of(src));
      api_.close(h.value);
      f.close();
      std::error_code ec;
      // A partly written file is removed so that it cannot pass for a whole copy. A failure to
      // remove it is ignored, and the read error is what gets reported.
      fs::remove(dst, ec);
      progress(st, true);
      out_ << msg << "\n";
      return false;
    }
    f.write(reinterpret_cast<const char*>(got.value.data()), std::streamsize(got.value.size()));
    st.bytes += got.value.size();
    progress(st, false);
    if (got.value.size() < dos_api::read_chunk) break;
  }
  api_.close(h.value);
  f.close();
  // Buffered data may be written only at the close, so a full host disk can show up as late as
  // this. The file is not counted then.
  if (!f) {
    out_ << "vantorix-sim: cannot write '" << dst << "'\n";
    return false;
  }
  ++st.files;
  progress(st, false);
  return true;
}

bool shell::cmd_copy(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  for (const auto& a : args)
    if (!switch_word(a)) paths.push_back(a);
  if (paths.size() != 2) {
    // paths[2] is read only when there are more than two paths, since two were excluded by the
    // test above.
    out_ << (paths.size() < 2 ? "Required parameter missing\n" : "Too many parameters - " + paths[2] + "\n");
    return false;
  }
  target t;
  if (!resolve(paths[0], t)) return false;
  std::vector<found_file> found;
  // Attribute 0 finds ordinary files only; hidden and system files are not asked for. Directories
  // that come back all the same are removed next.
  if (!find_all(t.pattern(), 0, found, false)) return false;
  std::erase_if(found, [](const found_file& f) { return (f.attr & attr_dir) != 0; });
  if (found.empty()) {
    out_ << "File not found - " << paths[0] << "\n";
    return false;
  }
  std::error_code ec;
  bool into_dir = fs::is_directory(paths[1], ec);
  // A host path that is not a directory can take just one file, and only if that file was named in
  // full. A wildcard or a whole directory needs a host directory even if a single file matches, so
  // the result does not depend on how many there are.
  if (!into_dir && (found.size() > 1 || wild(t.name) || !t.named)) {
    out_ << "vantorix-sim: '" << paths[1] << "' is not a directory of the host\n";
    return false;
  }
  copy_stats st;
  st.requests_at_start = driver_requests(p_);
  bool ok = true;
  for (const auto& f : found) {
    std::string src = join_path(t.dir, f.name);
    std::string dst = into_dir ? (fs::path(paths[1]) / f.name).string() : paths[1];
    if (found.size() > 1) {
      progress(st, true);
      out_ << src << "\n";
    }
    // The first failure ends the command, but the count of files copied before it is still
    // printed.
    if (!copy_file(src, dst, st)) {
      ok = false;
      break;
    }
  }
  progress(st, true);
  out_ << std::string(8, ' ') << st.files << " file(s) copied\n";
  return ok;
}

bool shell::xcopy_dir(const std::string& dir, const std::string& name, const std::string& host, bool sub,
                      bool empty_dirs, copy_stats& st) {
  std::vector<found_file> all;
  // 06h includes hidden and system files. Directories are fetched by a search of their own further
  // down, because the name pattern may not match them.
  if (!find_all(join_path(dir, name), 0x06, all, true)) return false;
  bool made = false;
  // Makes the host directory at the first file that needs it. A source directory without a
  // matching file therefore leaves no empty directory behind, unless /E asks for it; made saves
  // repeating the call for every file.
  auto make = [&]() -> bool {
    if (made) return true;
    std::error_code ec;
    fs::create_directories(host, ec);
    if (ec) {
      progress(st, true);
      out_ << "vantorix-sim: cannot make directory '" << host << "': " << ec.message() << "\n";
      return false;
    }
    made = true;
    return true;
  };
  if (empty_dirs && !make()) return false;
  for (const auto& f : all) {
    if (f.attr & attr_dir) continue;
    if (!make()) return false;
    std::string src = join_path(dir, f.name);
    progress(st, true);
    out_ << src << "\n";
    if (!copy_file(src, (fs::path(host) / f.name).string(), st, true)) return false;
  }
  if (!sub) return true;
  std::vector<found_file> dirs;
  if (!find_all(join_path(dir, "*.*"), 0x16, dirs, true)) return false;
  // The same name pattern applies at each level, and the host path grows along with the DOS path:
  // D:\DOCS goes to DOCS below the host directory. An error at any depth ends the whole copy.
  for (const auto& d : dirs)
    if ((d.attr & attr_dir) && !dot_entry(d))
      if (!xcopy_dir(join_path(dir, d.name), name, (fs::path(host) / d.name).string(), sub, empty_dirs, st))
        return false;
  return true;
}

bool shell::cmd_xcopy(const std::vector<std::string>& args) {
  bool sub = false, empty_dirs = false;
  std::vector<std::string> paths;
  for (const auto& a : args) {
    if (a == "/S")
      sub = true;
    else if (a == "/E")
      sub = empty_dirs = true;
    else if (a[0] == '/' && a.size() == 2) {
      out_ << "Invalid switch - " << a << "\n";
      return false;
    } else
      paths.push_back(a);
  }
  if (paths.size() != 2) {
    out_ << (paths.size() < 2 ? "Required parameter missing\n" : "Too many parameters - " + paths[2] + "\n");
    return false;
  }
  target t;
  if (!resolve(paths[0], t)) return false;
  std::error_code ec;
  // A destination that does not exist is accepted, as xcopy_dir creates it; only an existing file
  // in that place is refused.
  if (fs::exists(paths[1], ec) && !fs::is_directory(paths[1], ec)) {
    out_ << "vantorix-sim: '" << paths[1] << "' is not a directory of the host\n";
    return false;
  }
  copy_stats st;
  st.requests_at_start = driver_requests(p_);
  bool ok = xcopy_dir(t.dir, t.name, paths[1], sub, empty_dirs, st);
  progress(st, true);
  // The walk treats missing names as normal, so a copy that matched nothing has to be turned into
  // a failure here.
  if (ok && st.files == 0) {
    out_ << "File not found - " << paths[0] << "\n";
    ok = false;
  }
  out_ << st.files << " file(s) copied\n";
  return ok;
}

// ---------------------------------------------------------------- RUN

bool shell::cmd_run(const std::string& rest) {
  std::vector<std::string> words = split_args(rest);
  if (words.empty()) {
    out_ << "Required parameter missing\n";
    return false;
  }
  // The checks are made from here down before any DOS memory is taken, so each of them can simply
  // return.
  if (!p_.mach().cpu().runs_guest_code()) {
    out_ << "vantorix-sim: RUN needs the emulated CPU; the native build (--native) has no CPU to run a DOS program "
            "on\n";
    return false;
  }
  const std::string host = words[0];
  std::error_code ec;
  if (!fs::is_regular_file(host, ec)) {
    out_ << "vantorix-sim: cannot read program '" << host
         << "': " << (fs::exists(host, ec) ? "not a regular file" : "No such file or directory") << "\n";
    return false;
  }
  std::ifstream f(host, std::ios::binary);
  std::vector<uint8_t> image(std::istreambuf_iterator<char>(f), {});
  if (!f && !f.eof()) {
    out_ << "vantorix-sim: cannot read program '" << host << "'\n";
    return false;
  }
  // "MZ" at the start marks an .EXE, which needs relocation and its own stack; a .COM image is
  // copied to memory as it stands.
  if (image.size() >= 2 && image[0] == 'M' && image[1] == 'Z') {
    out_ << "vantorix-sim: '" << host << "' is an .EXE program; RUN loads .COM programs only\n";
    return false;
  }
  // The image loads at 100h and may reach FF00h, so 65,280 - 256 = 65,024 bytes is the most. That
  // leaves the top of the segment for the stack, which starts at FFFEh.
  if (image.empty() || image.size() > 0xFF00 - 0x100) {
    out_ << "vantorix-sim: '" << host << "' is " << image.size() << " bytes; a .COM program holds 1 to "
         << (0xFF00 - 0x100) << "\n";
    return false;
  }
  // The command tail as COMMAND.COM passes it: everything after the name,
  // with its leading blank.
  std::string tail = trim(rest);
  // A quoted name ends at its closing quote and another at the first blank. For "/x/A B.COM" /Q
  // the tail is a blank and /Q; its quotes and case are left as typed, which is why the raw text
  // is used and not the split words.
  size_t name_end = tail[0] == '"' ? tail.find('"', 1) : tail.find_first_of(" \t");
  tail = name_end == std::string::npos ? std::string() : tail.substr(name_end + (tail[0] == '"' ? 1 : 0));
  if (!tail.empty() && tail[0] != ' ') tail = " " + tail;
  // The tail area of the PSP has 128 bytes: one for the length, one for the closing CR, and so 126
  // for the text.
  if (tail.size() > 126) tail.resize(126);
  std::string base = upper(fs::path(host).filename().string());
  dos& d = p_.kernel();
  machine& m = p_.mach();
  // Clears the record of an earlier program's end, so last_end afterwards can speak only of this
  // one.
  d.clear_end();
  // The console text is kept across programs; output is shown from this position on.
  size_t out_from = d.console.size();
  uint16_t psp = d.create_process("C:\\" + base, tail);
  if (!psp) {
    out_ << "Insufficient memory\n";
    return false;
  }
  m.write(lin(psp, 0x100), image.data(), image.size());
  m.code_written(lin(psp, 0x100), uint32_t(image.size()));
  cpu_regs r;
  // A .COM program starts with all its segments on its PSP, at offset 100h, with the stack at the
  // top of the same 64K.
  r.cs = r.ds = r.es = r.ss = psp;
  r.ip = 0x100;
  r.esp = 0xFFFE;
  m.wr16(lin(psp, 0xFFFE), 0);  // a RET reaches INT 20h at PSP:0000
  // Set only while the program runs. A call the simulated DOS lacks is thrown out of m.run and
  // reported below; the hook is cleared afterwards whether or not the run threw.
  d.on_missing_function = [](uint16_t ax) {
    char b[160];
    std::snprintf(b, sizeof b,
                  "the program called INT 21h AH=%02Xh (AX=%04Xh), which the simulated DOS does not provide", ax >> 8,
                  ax);
    throw guest_fault(b);
  };
  std::string fault;
  try {
    m.run(r);
  } catch (const std::exception& e) {
    fault = e.what();
  }
  d.on_missing_function = nullptr;
  // Printed before the outcome is looked at, so the output of a program that failed is seen too.
  say(d.console.substr(out_from));
  if (!d.last_end().ended) {
    // A run can also come back without an exception and without the program having ended through
    // DOS; that is reported as a fault as well.
    if (fault.empty()) fault = "the program stopped without ending through DOS";
    // DOS ends the program as at Ctrl-Break: its handles closed, its memory
    // given back.
    if (d.current_psp() == psp) d.end_process(0xFF, false, 0);
    // If the program's own output stopped in the middle of a line, the fault message starts on a
    // new one.
    if (!d.console.empty() && d.console.back() != '\n' && d.console.size() > out_from) out_ << "\n";
    out_ << "vantorix-sim: " << fault << "\n";
    return false;
  }
  // The program's exit code decides: 0 is success and any other value makes the command fail.
  return d.last_end().code == 0;
}

// ---------------------------------------------------------------- MEM, DRIVES

bool shell::cmd_mem() {
  dos& d = p_.kernel();
  auto arena = d.arena();
  // A block's owner by name: the MCB name of the owner's PSP block (DOS 4
  // and later keep one), else what the shell knows of it.
  auto owner_name = [&](uint16_t owner) -> std::string {
    if (owner == 0) return "FREE";
    if (owner == 8) return "DOS";
    // A PSP lies one paragraph above the MCB of its block, so owner 1234h is looked up as the MCB
    // at 1233h.
    for (const auto& b : arena)
      if (b.seg + 1 == owner && !b.name.empty()) return b.name;
    if (owner == d.shell_psp()) return "COMMAND";
    for (uint16_t c : p_.copies())
      if (c == owner) return "VANTORIX";
    return "PSP " + hex4(owner);
  };
  std::vector<std::pair<std::string, uint64_t>> rows;  // in arena order, one per owner
  uint64_t total = 0, free_total = 0, largest = 0;
  for (const auto& b : arena) {
    std::string n = owner_name(b.owner);
    uint64_t bytes = uint64_t(b.paras) * 16;
    total += bytes + 16;
    if (b.owner == 0) free_total += bytes, largest = std::max(largest, bytes);
    // Blocks with the same name are added together, so a program's environment and its main block
    // make one row. The row stays where its first block stood.
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == n; });
    if (it == rows.end())
      rows.emplace_back(n, bytes);
    else
      it->second += bytes;
  }
  out_ << "\nModules using memory below 1 MB:\n\n  Name           Total\n  --------  ----------------\n";
  // Adding 512 before dividing rounds to the nearest K: 1535 bytes show as 1K and 1536 as 2K.
  for (const auto& [n, bytes] : rows)
    out_ << "  " << pad_right(n, 8) << "  " << pad_left(commas(bytes), 9) << "  ("
         << pad_left(std::to_string((bytes + 512) / 1024), 3) << "K)\n";
  out_ << "\nTotal FREE :  " << commas(free_total) << "  (" << (free_total + 512) / 1024 << "K)\n";
  out_ << "Largest executable program size : " << commas(largest) << "  (" << (largest + 512) / 1024 << "K)\n";
  out_ << "\n  MCB   owner  type  paragraphs  name\n";
  for (const auto& b : arena)
    out_ << "  " << hex4(b.seg) << "  "
         << pad_right(b.owner == 0   ? "free"
                      : b.owner == 8 ? "DOS"
                                     : hex4(b.owner),
                      5)
         << "  " << b.type << "     " << pad_left(std::to_string(b.paras), 10) << "  " << b.name << "\n";
  return true;
}

bool shell::cmd_drives() {
  // The newest copy is resident while its PSP block is still its own.
  bool alive = false;
  if (!p_.copies().empty())
    for (const auto& b : p_.kernel().arena())
      if (b.seg + 1 == p_.copies().back() && b.owner == p_.copies().back()) alive = true;
  if (!alive) {
    out_ << "No drive letters are claimed: Vantorix is not resident.\n";
    return true;
  }
  // The resident copy's drive table: which driver and unit each letter reads.
  machine& m = p_.mach();
  uint16_t count = p_.read<uint16_t>("drive_count");
  // A count larger than the table can hold is not believed, and the list is then empty; reading on
  // would run past the table.
  if (count > max_drives) count = 0;
  bool ok = true;
  // Indexed by vol_format. Values of 3 and above are shown as the first entry, so the index stays
  // inside the array.
  static const char* formats[] = {"no volume", "ISO 9660", "High Sierra"};
  out_ << "Drive  Driver    Unit  Format       Label\n";
  for (uint16_t k = 0; k < count; ++k) {
    drive_rec r;
    m.read(p_.sym("drive_table") + k * uint32_t(sizeof(drive_rec)), &r, sizeof r);
    driver_rec dr;
    // The remainder keeps the read inside the driver table whatever index the drive record holds.
    m.read(p_.sym("driver_table") + (r.driver_idx % max_drivers) * uint32_t(sizeof(driver_rec)), &dr, sizeof dr);
    std::string name;
    for (auto& c : p_.cdroms())
      if (c->header_seg() == dr.dev_header.seg) name = c->name();
    // The label as a program finds it, through a DOS label search (which
    // also mounts a disc that was changed).
    std::string text, err;
    bool has = false;
    // An error takes the place of the label in its row and the listing goes on with the next
    // drive. The command as a whole then reports failure.
    std::string lbl = label(r.drive_no, text, has, &err) ? (has ? text : "(no label)") : err;
    if (!err.empty()) ok = false;
    // Read again because the label search may have mounted another disc, which changes the format
    // stored in the record; the first copy would show the old one.
    m.read(p_.sym("drive_table") + k * uint32_t(sizeof(drive_rec)), &r, sizeof r);  // after the media check
    out_ << "  " << char('A' + r.drive_no) << ":   " << pad_right(name, 8) << "  "
         << pad_left(std::to_string(r.unit), 4) << "  " << pad_right(formats[r.vol_format < 3 ? r.vol_format : 0], 11)
         << "  " << lbl << "\n";
  }
  return ok;
}

// ---------------------------------------------------------------- TRACE, SWAP, EJECT, REMOVE

bool shell::cmd_trace(const std::vector<std::string>& args) {
  std::string a = args.empty() ? "" : upper(args[0]);
  if (args.size() != 1 || (a != "ON" && a != "OFF")) {
    if (args.empty()) {
      // trace_ is null until tracing has been turned on for the first time, so it is tested before
      // its flag.
      out_ << "TRACE is " << (trace_ && trace_->on ? "on" : "off") << "\n";
      return true;
    }
    out_ << "TRACE ON or TRACE OFF\n";
    return false;
  }
  set_trace(a == "ON");
  return true;
}

// TIME: the simulated clock and the driver requests since the PC started;
// TIME ON or OFF: the time and the requests of each command after it.
bool shell::cmd_time(const std::vector<std::string>& args) {
  // split_args leaves the case of ordinary words alone, so the argument is raised here and "time
  // on" works too.
  std::string a = args.empty() ? "" : upper(args[0]);
  if (args.size() == 1 && (a == "ON" || a == "OFF")) {
    timing_ = a == "ON";
    return true;
  }
  if (!args.empty()) {
    out_ << "TIME, TIME ON or TIME OFF\n";
    return false;
  }
  const sim_clock& clock = p_.mach().clock;
  size_t ioctls = 0, reads = 0;
  for (auto& d : p_.cdroms()) ioctls += d->count(3), reads += d->count(128);
  char b[200];
  std::snprintf(b, sizeof b, "Simulated time %.3f s, BIOS tick count %u (clock %s); requests: %zu IOCTL, %zu READ LONG",
                double(clock.now_us()) / 1e6, p_.mach().rd32(sim_clock::bda_ticks),
                clock.running() ? "running" : "stopped", ioctls, reads);
  out_ << b << "\nTIME of each command is " << (timing_ ? "on" : "off") << "\n";
  return true;
}

// Serves three commands: eject and insert are never both set, and with neither it is SWAP, which
// alone takes an image.
bool shell::cmd_swap(const std::vector<std::string>& args, bool eject, bool insert) {
  const char* usage = eject ? "EJECT [DRIVER:]UNIT" : insert ? "INSERT [DRIVER:]UNIT" : "SWAP [DRIVER:]UNIT=IMAGE";
  if (args.size() != 1) {
    out_ << "usage: " << usage << "\n";
    return false;
  }
  std::string arg = args[0], image;
  if (!eject && !insert) {
    // Splits at the first equals sign, so the image path may hold others: in 1=/x/a=b.iso the unit
    // is 1 and the path /x/a=b.iso.
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq + 1 == arg.size()) {
      out_ << "usage: " << usage << "\n";
      return false;
    }
    image = arg.substr(eq + 1);
    arg = arg.substr(0, eq);
  }
  auto& drivers = p_.cdroms();
  if (drivers.empty()) {
    out_ << "vantorix-sim: no CD-ROM driver is loaded\n";
    return false;
  }
  cdrom_driver* drv = drivers[0].get();
  std::string unit_text = arg;
  // The image has been cut off by now, so a colon in its path is not mistaken for the one after
  // the driver name. Without a name the first driver is used.
  if (size_t colon = arg.find(':'); colon != std::string::npos) {
    drv = nullptr;
    for (auto& d : drivers)
      if (upper(d->name()) == upper(arg.substr(0, colon))) drv = d.get();
    if (!drv) {
      out_ << "vantorix-sim: no CD-ROM driver " << arg.substr(0, colon) << "\n";
      return false;
    }
    unit_text = arg.substr(colon + 1);
  }
  int unit = -1;
  // At most three digits are accepted, which keeps stoi from throwing on a number too large. Any
  // other text leaves unit at -1 and gets the message below.
  if (!unit_text.empty() && unit_text.size() <= 3 &&
      std::all_of(unit_text.begin(), unit_text.end(), [](char c) { return std::isdigit(uint8_t(c)); }))
    unit = std::stoi(unit_text);
  if (unit < 0 || unit >= drv->unit_count()) {
    out_ << "vantorix-sim: " << drv->name() << " has no unit " << unit_text << " (it has " << drv->unit_count()
         << ")\n";
    return false;
  }
  cd_unit& u = drv->unit(unit);
  std::string key = drv->name() + ":" + std::to_string(unit);
  if (eject) {
    if (!u.disc_in) {
      out_ << drv->name() << " unit " << unit << " holds no disc\n";
      return false;
    }
    // Only the disc ejected last is kept for each unit, so INSERT has one clear answer. It is
    // stored before the unit is told to eject.
    std::erase_if(ejected_, [&](const auto& e) { return e.first == key; });
    ejected_.emplace_back(key, u.disc_in);
    u.eject();
    out_ << drv->name() << " unit " << unit << ": disc ejected\n";
    return true;
  }
  std::shared_ptr<const disc> d;
  if (insert) {
    // The entry stays in the list after the disc is put back, so INSERT can use the same disc
    // again later.
    for (auto& e : ejected_)
      if (e.first == key) d = e.second;
    if (!d) {
      out_ << "vantorix-sim: no disc was ejected from " << drv->name() << " unit " << unit << "\n";
      return false;
    }
  } else {
    try {
      // The image is loaded before the unit is touched: if it cannot be opened, the disc now in
      // the unit stays there.
      d = load_disc_image(image);
    } catch (const std::exception& e) {
      out_ << "vantorix-sim: " << e.what() << "\n";
      return false;
    }
  }
  u.insert(d);
  out_ << drv->name() << " unit " << unit << ": " << (insert ? "disc put back" : "disc '" + image + "' inserted")
       << "\n";
  return true;
}

bool shell::cmd_remove() {
  // The trace handler would stand after the program in the chain, and the
  // program refuses to leave a chain someone hooked after it: the shell's
  // own hook steps aside for the removal.
  bool tracing = trace_ && trace_->on;
  unhook_trace();
  run_result r = p_.run("/U");
  say(r.output);
  // Done whether or not the removal worked. The vector is read anew, as the removal may have
  // changed which handler comes first; the flag itself was left on all the time.
  if (tracing) hook_trace();
  return r.exit_code == 0;
}

// ---------------------------------------------------------------- helpers

std::vector<std::string> split_commands(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    // Inside quotes a semicolon is part of the command, so a host path may contain one. An
    // unclosed quote makes the rest of the text one command.
    if ((c == ';' || c == '\n') && !quoted) {
      if (!trim(cur).empty()) out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

std::vector<std::string> demo_commands(const std::string& host_dir) {
  std::string q = "\"" + host_dir + "\"";
  std::string tree = "\"" + (fs::path(host_dir) / "SAMPLE").string() + "\"";
  // The order carries the demo: "CD DOCS" and TYPE use relative names and need D: to be current
  // first, and C: comes before REMOVE so that the removal does not run from drive D.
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

// Returns one line for each difference and an empty list for a match. Names and contents of files
// are compared; a directory that is missing shows up only through the files it should hold.
std::vector<std::string> compare_tree(const iso_node& tree, const std::string& host_dir) {
  std::vector<std::string> diffs;
  std::set<std::string> expected;
  auto walk = [&](auto& self, const iso_node& n, const fs::path& at) -> void {
    for (const auto& c : n.children) {
      fs::path p = at / c.name;
      if (c.dir) {
        self(self, c, p);
        continue;
      }
      // Noted before the file is opened, so the set holds every file of the disc and the second
      // pass can pick out what does not belong.
      expected.insert(p.string());
      std::ifstream f(p, std::ios::binary);
      if (!f) {
        diffs.push_back("missing " + p.string());
        continue;
      }
      std::vector<uint8_t> got(std::istreambuf_iterator<char>(f), {});
      if (got != c.data)
        diffs.push_back(p.string() + " differs (" + std::to_string(got.size()) + " bytes, the disc's has " +
                        std::to_string(c.data.size()) + ")");
    }
  };
  walk(walk, tree, fs::path(host_dir));
  std::error_code ec;
  // The error code forms are used so that an unreadable directory ends the pass and does not
  // throw. The paths compare as strings because both passes build them from the same host_dir.
  for (auto it = fs::recursive_directory_iterator(host_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && !expected.count(it->path().string())) diffs.push_back("extra " + it->path().string());
  return diffs;
}

}  // namespace rig
