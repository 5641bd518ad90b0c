// The diagnostics: the trace hook on INT 2Fh and TRACE, TIME, MEM, RUN (a
// small .COM program from the host) and REMOVE (VANTORIX /U, with the trace
// hook stepping aside). The shell's destructor is here too: it unlinks the
// trace hook.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "rig/shell/common.h"

namespace rig {

namespace fs = std::filesystem;

namespace {

std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

const char* multiplex_name(uint16_t ax) {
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

}  // namespace

// ---------------------------------------------------------------- tracing

// The trace hook: a handler at the head of the INT 2Fh chain that prints the
// registers of every multiplex call, calls the previous handler as an
// interrupt would, prints the driver requests made meanwhile and the
// registers that came back. It outlives the shell (a program may have hooked
// INT 2Fh after it, so it cannot always be unlinked); without a shell it only
// passes calls on.
struct shell::trace_state {
  pc* p = nullptr;
  std::ostream* out = nullptr;
  bool on = false;
  uint16_t seg = 0;  // the handler's gate, at seg:0000
  uint16_t prev_seg = 0, prev_off = 0;
  int depth = 0;
  std::vector<size_t> shown;  // driver log entries printed, per driver
  size_t xms_shown = 0;       // XMS calls printed

  void flush_requests() {
    if (!out) return;
    auto& drivers = p->cdroms();
    shown.resize(drivers.size(), 0);
    for (size_t k = 0; k < drivers.size(); ++k) {
      auto& log = drivers[k]->log;
      if (shown[k] > log.size()) shown[k] = log.size();  // someone cleared it
      for (; shown[k] < log.size(); ++shown[k])
        *out << std::string(size_t(2 * depth + 4), ' ') << describe_request(drivers[k]->name(), log[shown[k]]) << "\n";
    }
    // And the calls of the XMS driver, the program's /X cache.
    if (xms_driver* x = p->xms()) {
      if (xms_shown > x->log.size()) xms_shown = x->log.size();
      for (; xms_shown < x->log.size(); ++xms_shown)
        *out << std::string(size_t(2 * depth + 4), ' ') << x->describe(x->log[xms_shown]) << "\n";
    }
  }

  gate_result enter(cpu_regs& r) {
    machine& m = p->mach();
    if (!on || !out) {
      r.cs = prev_seg, r.ip = prev_off;
      return gate_result::jump;
    }
    flush_requests();
    std::string ind(size_t(2 * depth + 2), ' ');
    const uint16_t frame = m.frame_flags(r);
    char b[200];
    std::snprintf(b, sizeof b, "%sINT 2Fh AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X CF=%d  %s\n",
                  ind.c_str(), r.ax(), r.bx(), r.cx(), r.dx(), r.si(), r.di(), r.ds, r.es, frame & 1,
                  multiplex_name(r.ax()));
    *out << b;
    // The previous handler sees what it would see when reached by a jump: the
    // same registers, flags and an interrupt frame holding the caller's flags.
    cpu_regs c = r;
    m.push16(c, frame);
    ++depth;
    struct leave {
      int& d;
      ~leave() { --d; }
    } guard{depth};
    m.call_far(prev_seg, prev_off, c);
    flush_requests();
    std::snprintf(b, sizeof b, "%s  -> AX=%04X BX=%04X CX=%04X DX=%04X CF=%d\n", ind.c_str(), c.ax(), c.bx(), c.cx(),
                  c.dx(), c.flags & 1);
    *out << b;
    r.eax = c.eax, r.ebx = c.ebx, r.ecx = c.ecx, r.edx = c.edx, r.esi = c.esi, r.edi = c.edi, r.ebp = c.ebp;
    r.ds = c.ds, r.es = c.es, r.fs = c.fs, r.gs = c.gs;
    m.set_frame_flags(r, uint16_t((c.flags & ~0x0200) | (frame & 0x0200)));
    return gate_result::ret;
  }
};

void shell::hook_trace() {
  machine& m = p_.mach();
  if (!trace_) {
    trace_ = std::make_shared<trace_state>();
    trace_->p = &p_;
    trace_->out = &out_;
    trace_->seg = p_.kernel().alloc_driver_space(1);
    std::shared_ptr<trace_state> keep = trace_;
    m.place_gate(
        trace_->seg, 0, gate_kind::iret, [keep](cpu_regs& r) { return keep->enter(r); }, "shell trace");
  }
  if (m.vector_seg(0x2F) == trace_->seg && m.vector_off(0x2F) == 0) return;
  trace_->prev_seg = m.vector_seg(0x2F), trace_->prev_off = m.vector_off(0x2F);
  m.set_vector(0x2F, trace_->seg, 0);
  trace_->shown.clear();
  for (auto& d : p_.cdroms()) trace_->shown.push_back(d->log.size());
  trace_->xms_shown = p_.xms() ? p_.xms()->log.size() : 0;
}

void shell::unhook_trace() {
  machine& m = p_.mach();
  if (trace_ && m.vector_seg(0x2F) == trace_->seg && m.vector_off(0x2F) == 0)
    m.set_vector(0x2F, trace_->prev_seg, trace_->prev_off);
}

void shell::set_trace(bool on) {
  if (on) {
    hook_trace();
    trace_->on = true;
  } else if (trace_) {
    flush_trace();
    trace_->on = false;
    unhook_trace();
  }
}

void shell::flush_trace() {
  if (trace_ && trace_->on) trace_->flush_requests();
}

shell::~shell() {
  if (trace_) {
    unhook_trace();
    trace_->on = false;
    trace_->out = nullptr;
  }
}

// ---------------------------------------------------------------- TRACE, TIME

bool shell::cmd_trace(const std::vector<std::string>& args) {
  std::string a = args.empty() ? "" : upper(args[0]);
  if (args.size() != 1 || (a != "ON" && a != "OFF")) {
    if (args.empty()) {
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

// ---------------------------------------------------------------- MEM

bool shell::cmd_mem() {
  dos& d = p_.kernel();
  auto arena = d.arena();
  // A block's owner by name: the MCB name of the owner's PSP block (DOS 4
  // and later keep one), else what the shell knows of it.
  auto owner_name = [&](uint16_t owner) -> std::string {
    if (owner == 0) return "FREE";
    if (owner == 8) return "DOS";
    for (const auto& b : arena)
      if (b.seg + 1 == owner && !b.name.empty()) return b.name;
    if (owner == d.shell_psp()) return "COMMAND";
    for (uint16_t c : p_.copies())
      if (c == owner) return "VANTORIX";
    return "PSP " + hex4(owner);
  };
  // The upper blocks: those behind DOS's "SC" block (which itself only
  // spans the video area and counts for nothing), and those the XMS driver
  // handed out, which DOS does not see.
  const bool upper = d.has_upper() || (p_.xms() && !p_.xms()->upper_blocks().empty());
  struct row {
    std::string name;
    uint64_t conv = 0, high = 0;
  };
  std::vector<row> rows;  // in arena order, one per owner
  uint64_t free_conv = 0, free_high = 0, largest = 0, largest_high = 0;
  auto add = [&](const std::string& n, uint64_t bytes, bool high) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const row& r) { return r.name == n; });
    if (it == rows.end()) it = rows.insert(rows.end(), row{n});
    (high ? it->high : it->conv) += bytes;
  };
  for (const auto& b : arena) {
    if (d.has_upper() && b.seg == memmap::sc_seg) continue;
    const bool high = b.seg > memmap::sc_seg;
    uint64_t bytes = uint64_t(b.paras) * 16;
    if (b.owner == 0) {
      (high ? free_high : free_conv) += bytes;
      (high ? largest_high : largest) = std::max(high ? largest_high : largest, bytes);
    }
    add(owner_name(b.owner), bytes, high);
  }
  if (p_.xms())
    for (const auto& [seg, paras] : p_.xms()->upper_blocks()) {
      bool ours = std::find(p_.copies().begin(), p_.copies().end(), seg) != p_.copies().end();
      add(ours ? "VANTORIX" : "XMS " + hex4(seg), uint64_t(paras) * 16, true);
    }
  auto cell = [](uint64_t bytes) {
    return pad_left(commas(bytes), 9) + "  (" + pad_left(std::to_string((bytes + 512) / 1024), 3) + "K)";
  };
  out_ << "\nModules using memory below 1 MB:\n\n";
  if (upper) {
    out_ << "  Name           Total         Conventional       Upper Memory\n"
            "  --------  ----------------  ----------------  ----------------\n";
    for (const auto& r : rows)
      out_ << "  " << pad_right(r.name, 8) << "  " << cell(r.conv + r.high) << "  " << cell(r.conv) << "  "
           << cell(r.high) << "\n";
  } else {
    out_ << "  Name           Total\n  --------  ----------------\n";
    for (const auto& r : rows) out_ << "  " << pad_right(r.name, 8) << "  " << cell(r.conv) << "\n";
  }
  out_ << "\nTotal FREE :  " << commas(free_conv + free_high) << "  (" << (free_conv + free_high + 512) / 1024
       << "K)\n";
  if (upper) out_ << "Upper memory FREE :  " << commas(free_high) << "  (" << (free_high + 512) / 1024 << "K)\n";
  out_ << "Largest executable program size : " << commas(largest) << "  (" << (largest + 512) / 1024 << "K)\n";
  if (upper)
    out_ << "Largest free upper memory block : " << commas(largest_high) << "  (" << (largest_high + 512) / 1024
         << "K)\n";
  out_ << "\n  MCB   owner  type  paragraphs  name\n";
  for (const auto& b : arena)
    out_ << "  " << hex4(b.seg) << "  "
         << pad_right(b.owner == 0   ? "free"
                      : b.owner == 8 ? "DOS"
                                     : hex4(b.owner),
                      5)
         << "  " << b.type << "     " << pad_left(std::to_string(b.paras), 10) << "  " << b.name << "\n";
  if (p_.xms())
    for (const auto& [seg, paras] : p_.xms()->upper_blocks())
      out_ << "  XMS upper block " << hex4(seg) << ", " << paras << " paragraphs"
           << (std::find(p_.copies().begin(), p_.copies().end(), seg) != p_.copies().end() ? ": VANTORIX" : "") << "\n";
  return true;
}

// ---------------------------------------------------------------- RUN

// VANTORIX [args], LH VANTORIX [args]: the program run again (a removal, a
// second copy), loaded high with LH. The shell's trace hook steps aside, as
// for REMOVE.
bool shell::cmd_program(const std::string& args, bool high) {
  bool tracing = trace_ && trace_->on;
  unhook_trace();
  run_result r = p_.run(args, high);
  say(r.output);
  if (tracing) hook_trace();
  return r.exit_code == 0;
}

// LH VANTORIX [args]: the program loaded high; LH file.COM: RUN, high.
bool shell::cmd_lh(const std::string& rest) {
  std::vector<std::string> words = split_args(rest);
  if (words.empty()) {
    out_ << "Required parameter missing\n";
    return false;
  }
  std::string w = upper(words[0]);
  if (w == "VANTORIX" || w == "VANTORIX.COM") {
    std::string t = trim(rest);
    size_t sp = t.find_first_of(" \t");
    return cmd_program(sp == std::string::npos ? std::string() : trim(t.substr(sp)), true);
  }
  return cmd_run(rest, true);
}

bool shell::cmd_run(const std::string& rest, bool high) {
  std::vector<std::string> words = split_args(rest);
  if (words.empty()) {
    out_ << "Required parameter missing\n";
    return false;
  }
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
  if (image.size() >= 2 && image[0] == 'M' && image[1] == 'Z') {
    out_ << "vantorix-sim: '" << host << "' is an .EXE program; RUN loads .COM programs only\n";
    return false;
  }
  if (image.empty() || image.size() > 0xFF00 - 0x100) {
    out_ << "vantorix-sim: '" << host << "' is " << image.size() << " bytes; a .COM program holds 1 to "
         << (0xFF00 - 0x100) << "\n";
    return false;
  }
  // The command tail as COMMAND.COM passes it: everything after the name,
  // with its leading blank.
  std::string tail = trim(rest);
  size_t name_end = tail[0] == '"' ? tail.find('"', 1) : tail.find_first_of(" \t");
  tail = name_end == std::string::npos ? std::string() : tail.substr(name_end + (tail[0] == '"' ? 1 : 0));
  if (!tail.empty() && tail[0] != ' ') tail = " " + tail;
  if (tail.size() > 126) tail.resize(126);
  std::string base = upper(fs::path(host).filename().string());
  dos& d = p_.kernel();
  machine& m = p_.mach();
  d.clear_end();
  size_t out_from = d.console.size();
  uint16_t psp = d.create_process("C:\\" + base, tail, high);
  if (!psp) {
    out_ << "Insufficient memory\n";
    return false;
  }
  m.write(lin(psp, 0x100), image.data(), image.size());
  m.code_written(lin(psp, 0x100), uint32_t(image.size()));
  cpu_regs r;
  r.cs = r.ds = r.es = r.ss = psp;
  r.ip = 0x100;
  r.esp = com_stack_top(m, psp);
  m.wr16(lin(psp, uint16_t(r.esp)), 0);  // a RET reaches INT 20h at PSP:0000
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
  say(d.console.substr(out_from));
  if (!d.last_end().ended) {
    if (fault.empty()) fault = "the program stopped without ending through DOS";
    // DOS ends the program as at Ctrl-Break: its handles closed, its memory
    // given back.
    if (d.current_psp() == psp) d.end_process(0xFF, false, 0);
    if (!d.console.empty() && d.console.back() != '\n' && d.console.size() > out_from) out_ << "\n";
    out_ << "vantorix-sim: " << fault << "\n";
    return false;
  }
  return d.last_end().code == 0;
}

// ---------------------------------------------------------------- REMOVE

bool shell::cmd_remove() { return cmd_vantorix("/U"); }

bool shell::cmd_vantorix(const std::string& args) {
  // The trace handler would stand after the program in the chain, and the
  // program refuses to leave a chain someone hooked after it: the shell's
  // own hook steps aside while the program runs again.
  bool tracing = trace_ && trace_->on;
  unhook_trace();
  run_result r;
  try {
    r = p_.run(args);
  } catch (const std::exception& e) {
    out_ << "vantorix-sim: " << e.what() << "\n";
    r.exit_code = 1;
  }
  say(r.output);
  if (tracing) hook_trace();
  return r.exit_code == 0;
}

}  // namespace rig
