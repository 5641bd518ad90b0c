// Measures what the program costs DOS: the resident bytes (for 1, 2 and 10
// letters, and part by part from the link map), the instructions and driver
// requests of every call DOS makes of it, and how deep the private stack
// was used. Prints one table; asserts nothing.
#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/linkmap.h"
#include "driver/image.h"
#include "resident/state.h"
#include "rig/core/memmap.h"
#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "rig/images/fixtures.h"
#include "rig/pc.h"
#include "rig/shell/shell.h"

using namespace rig;

namespace {

// ------------------------------------------------------------------ table

struct row {
  // Cells hold finished text; an empty one prints as blanks, so a row fills in just the columns it
  // has figures for.
  std::string item;
  std::string bytes, instructions, program, requests, note;
  // A heading uses item alone: print_table sets it after "-- " and leaves it out of the column
  // widths, so a long title does not widen the table.
  bool heading = false;
  // Last in the struct though printed before note: with its default, a brace list may stop at note
  // and leave the time blank.
  std::string ms{};  // simulated milliseconds
};

// Rows gather here in the order the measuring functions run, and are printed once at the end of
// main. An exception before that means no table at all.
std::vector<row> table;

std::string num(uint64_t v) { return std::to_string(v); }

// "_ZN12_GLOBAL__N_12saE" -> "(anonymous namespace)::sa"; other names as they are.
std::string demangle(const std::string& name) {
  int status = 0;
  // With null buffer arguments the result comes from malloc, or is null on failure; status is 0 on
  // success.
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? std::string(d) : name;
  // Runs on both paths, since free accepts null; the text was copied into out first.
  std::free(d);
  const std::string anon = "(anonymous namespace)::";
  // Cuts the prefix at the very start only, so the name in the example above comes back as plain
  // "sa".
  if (out.rfind(anon, 0) == 0) out = out.substr(anon.size());
  return out;
}

void heading(const std::string& s) { table.push_back({s, "", "", "", "", "", true, ""}); }

// Takes two passes over the table: the first finds each column's width, the second prints with
// them.
void print_table() {
  const char* head[] = {"item", "bytes", "instructions", "program", "requests", "sim ms", "note"};
  constexpr int cols = 7;
  size_t w[cols];
  // Widths start from the column titles, so a column whose cells are all empty still fits its
  // header.
  for (int i = 0; i < cols; ++i) w[i] = std::string(head[i]).size();
  for (const row& r : table) {
    if (r.heading) continue;
    // These pointers are in printing order, not in the struct's: ms comes before note. The same
    // list is built again in the printing pass, and the two must agree, as the widths go by index.
    const std::string* c[] = {&r.item, &r.bytes, &r.instructions, &r.program, &r.requests, &r.ms, &r.note};
    for (int i = 0; i < cols; ++i) w[i] = std::max(w[i], c[i]->size());
  }
  // Lays out one row: the item flush left, the middle columns flush right with two blanks between,
  // the note last without padding.
  auto line = [&](const std::string* c[cols]) {
    std::string out = c[0]->c_str();
    // The subtraction is unsigned; it cannot wrap because w was raised over the titles and every
    // non-heading row, and headings do not come through here.
    out.append(w[0] - c[0]->size(), ' ');
    for (int i = 1; i < cols - 1; ++i) {
      out += "  ";
      out.append(w[i] - c[i]->size(), ' ');
      out += *c[i];
    }
    // An empty note adds nothing; the loop after it then trims the blanks that empty cells left at
    // the end of the line.
    if (!c[cols - 1]->empty()) out += "  " + *c[cols - 1];
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::printf("%s\n", out.c_str());
  };
  // line wants pointers to strings, so the titles are copied into some that last until it has
  // printed them.
  std::string h[cols];
  for (int i = 0; i < cols; ++i) h[i] = head[i];
  const std::string* hp[] = {&h[0], &h[1], &h[2], &h[3], &h[4], &h[5], &h[6]};
  line(hp);
  for (const row& r : table) {
    if (r.heading) {
      std::printf("-- %s\n", r.item.c_str());
      continue;
    }
    const std::string* c[] = {&r.item, &r.bytes, &r.instructions, &r.program, &r.requests, &r.ms, &r.note};
    line(c);
  }
}

// ------------------------------------------------------------------ conventional and upper memory

// What the install keeps of conventional and of upper memory, each block
// with its MCB paragraph (a block from the XMS driver has none): the
// default, /M:4 and /X:256, without upper memory, with DOS's (DOS=UMB) and
// with the XMS driver's upper blocks.
void memory_rows() {
  heading("memory kept by the install (/D:MSCD001 ...; bytes: conventional memory, each block with its MCB)");
  struct where_case {
    const char* what;
    uint16_t dos_umb_kib, xms_umb_kib;
  };
  for (const where_case& w : {where_case{"no upper memory", 0, 0}, where_case{"DOS=UMB, 128 KiB", 128, 0},
                              where_case{"XMS upper blocks, 128 KiB", 0, 128}}) {
    // Each of the nine combinations gets a pc of its own, so no earlier install takes memory from
    // the next.
    for (const char* opts : {"", " /M:4", " /X:256"}) {
      pc_config cfg;
      cfg.dos.umb_kib = w.dos_umb_kib;
      cfg.xms_umb_kib = w.xms_umb_kib;
      // Set in every case, also where no XMS upper blocks are offered, because the loop over
      // upper_blocks() below uses p.xms() without a null check.
      cfg.xms_kib = 1024;
      pc p(cfg);
      p.add_cdrom("MSCD001", 1).unit(0).insert(make_iso_disc(build_sample_disc()));
      run_result r = p.run(std::string("/D:MSCD001") + opts);
      if (!r.resident) throw std::runtime_error(std::string("install with") + opts + " failed: " + r.output);
      // Blocks count if the newest resident copy owns them, and sc_seg divides conventional from
      // upper. The extra paragraph is the MCB: a block of 100 paragraphs counts as (100 + 1) * 16
      // = 1,616 bytes.
      uint32_t conv = 0, upper = 0;
      for (const auto& b : p.kernel().arena())
        if (b.owner == p.copies().back()) (b.seg < memmap::sc_seg ? conv : upper) += (uint32_t(b.paras) + 1) * 16;
      // Here the match is by the block's own segment, not by an owner: it counts when the resident
      // copy itself sits in it, and with no MCB added.
      for (const auto& [seg, paras] : p.xms()->upper_blocks())
        if (seg == p.copies().back()) upper += uint32_t(paras) * 16;
      // Each option starts with a blank for the command line; opts + 1 skips it for the label, and
      // the empty option is shown as "default".
      table.push_back({std::string(*opts ? opts + 1 : "default") + ", " + w.what, num(conv), "", "", "",
                       "upper memory " + num(upper) + " bytes; resident part " + num(p.resident_bytes()) + " bytes"});
    }
  }
}

// ------------------------------------------------------------------ resident bytes

std::string map_path() {
  // The map is looked for in dos/ beside the program file: "build/x.com" gives
  // "build/dos/vantorix.map", and a bare file name gives "./dos/vantorix.map".
  std::string com = VTX_DEFAULT_COM;
  size_t slash = com.find_last_of('/');
  return (slash == std::string::npos ? std::string(".") : com.substr(0, slash)) + "/dos/vantorix.map";
}

struct installed {
  uint32_t bytes;
  // What the run reported as kept. It is a count of whole paragraphs, so times 16 it can exceed
  // bytes; resident_rows prints that difference.
  uint16_t paras;
  uint16_t moved_over;  // bytes of the PSP's tail the resident part was moved over
};

// Installs on a fresh pc with the wanted number of letters and returns the sizes. Throws if the
// install fails or claims another number of letters.
installed install_letters(int letters) {
  pc_config cfg;
  // Leaves DOS letters up to Z, so that ten drives find room.
  cfg.dos.lastdrive = 'Z';
  pc p(cfg);
  // Up to nine letters /N says it; ten are the units of one driver.
  int units = letters > 9 ? letters : 1;
  cdrom_driver& d = p.add_cdrom("MSCD001", units);
  for (int u = 0; u < units; ++u) d.unit(u).insert(make_iso_disc(build_sample_disc()));
  std::string args = "/D:MSCD001";
  if (letters <= 9) args += " /N:" + std::to_string(letters);
  run_result r = p.run(args);
  if (!r.resident) throw std::runtime_error("install with " + args + " failed: " + r.output);
  // Without this check, an install that claimed fewer letters would be listed under the wrong
  // count.
  if (p.read<uint16_t>("drive_count") != letters)
    throw std::runtime_error("install with " + args + " did not claim " + std::to_string(letters) + " letters");
  // The distance between the resident copy's segment and the program's home segment, in bytes: 4
  // paragraphs apart give 64, and the PSP row then shows 256 - 64 = 192.
  return {p.resident_bytes(), r.kept_paras, uint16_t((p.copies().back() - p.home()) * 16)};
}

// First the totals for each letter count, then the 1-letter total split by the link map. The split
// is checked against the measured size, and whatever it cannot place is shown as alignment.
void resident_rows() {
  heading("resident bytes, from the PSP (install /D:MSCD001 /N:n; 10 letters: a driver of 10 units)");
  installed one{};
  for (int n : {1, 2, 10}) {
    installed i = install_letters(n);
    // The split below works on this figure, so 1 has to stay in the list of counts.
    if (n == 1) one = i;
    table.push_back({num(n) + (n == 1 ? " letter" : " letters"), num(i.bytes), "", "", "",
                     num(i.paras) + " paragraphs kept (" + num(i.paras * 16u) + " bytes)"});
  }

  // The parts of the 1-letter figure, from the link map: everything placed
  // below drive_table, and the first drive record.
  std::vector<bench::map_piece> map = bench::read_link_map(map_path());
  // Points into map, which therefore must not be changed while drvtab is in use.
  const bench::map_piece* drvtab = nullptr;
  for (const auto& p : map)
    if (p.section == ".drvtab") drvtab = &p;
  if (!drvtab) throw std::runtime_error("no .drvtab section in the link map " + map_path());
  // The section is taken to hold max_drives records of equal size and nothing else, so a division
  // gives one record.
  const uint32_t record = drvtab->size / max_drives;
  // With one letter, the resident part ends behind the first drive record; pieces are measured
  // against this address.
  const uint32_t end = drvtab->addr + record;

  heading("resident bytes by part, 1 letter (from the link map, dos/vantorix.map)");
  std::map<std::string, std::pair<uint32_t, uint32_t>> code;  // folder: code, constants
  // Listing the folders beforehand gives each a row even if it adds no bytes. A folder not named
  // here is still added on first use.
  for (const char* f : {"resident", "redir", "volume", "driver", "extapi", "install", "platform"}) code[f] = {0, 0};
  uint32_t fill = 0, open_files_bytes = 0, sector_buf = 0, stack = 0, other = 0, other_count = 0;
  std::vector<std::pair<uint32_t, std::string>> others;
  for (const auto& p : map) {
    // Pieces at or above drive_table are left out; its first record is added to the sum
    // separately.
    if (p.addr >= drvtab->addr || &p == drvtab) continue;
    // Cuts a piece that reaches past the end of the first record. The subtraction cannot wrap, as
    // the piece starts below drive_table.
    uint32_t size = std::min(p.size, end - p.addr);
    // Fill is kept out of the parts and compared later with the unplaced rest, as a cross-check of
    // the map against the measured size.
    if (p.fill()) {
      fill += size;
      continue;
    }
    std::string folder = bench::source_folder(p.object);
    // A prefix match, so a section for a single function such as ".text.f" is counted with
    // ".text".
    auto starts = [&](const char* s) { return p.section.rfind(s, 0) == 0; };
    if (starts(".text") && !folder.empty()) {
      code[folder].first += size;
    } else if (starts(".rodata") && !folder.empty()) {
      code[folder].second += size;
    } else if (p.section == ".bss.open_files") {
      open_files_bytes += size;
    } else if (p.section == ".bss.sector_buf") {
      sector_buf += size;
    } else if (p.section == ".bss.private_stack") {
      stack += size;
    } else {
      // Takes whatever no branch above claimed, including code or constants whose object has no
      // source folder.
      other += size, ++other_count;
      std::string name = p.section;
      // The search starts at 1 to pass over the leading dot: ".bss.x" yields "x" for demangling,
      // while ".data" has no second dot and is shown with its folder.
      size_t dot = name.find('.', 1);
      others.push_back({size, dot == std::string::npos ? name + " " + folder : demangle(name.substr(dot + 1))});
    }
  }
  // The PSP, less its tail when the resident part was moved down over it.
  uint32_t sum = 0x100u - one.moved_over;
  // sum starts from the PSP and grows with each part, so each part has to be added exactly once.
  table.push_back({"PSP", num(sum), "", "", "",
                   one.moved_over ? "its first " + num(sum) + " bytes; the image from 0100h moved down behind them"
                                  : "the image starts at 0100h"});
  for (auto& [folder, cc] : code) {
    table.push_back({"code, src/" + folder, num(cc.first + cc.second), "", "", "",
                     num(cc.first) + " code + " + num(cc.second) + " constants"});
    sum += cc.first + cc.second;
  }
  table.push_back({"drive table, 1 record", num(record), "", "", "", "each further letter adds " + num(record)});
  table.push_back({"open_files", num(open_files_bytes), "", "", "", num(max_open_files) + " far pointers"});
  // Sorting through reverse iterators puts the largest first; the text below names up to three of
  // them.
  std::sort(others.rbegin(), others.rend());
  std::string largest;
  for (size_t i = 0; i < others.size() && i < 3; ++i)
    largest += (i ? ", " : "largest: ") + others[i].second + " " + num(others[i].first);
  table.push_back({"other data", num(other), "", "", "", num(other_count) + " variables; " + largest});
  table.push_back({"sector buffer", num(sector_buf), "", "", "", "sector_buf"});
  table.push_back({"private stack", num(stack), "", "", "", "private_stack"});
  sum += record + open_files_bytes + other + sector_buf + stack;
  // What the parts leave over counts as alignment. Parts of 5,000 bytes in a resident size of
  // 5,020 give 20; parts of 5,030 give 0, not a wrapped unsigned number.
  uint32_t rest = one.bytes > sum ? one.bytes - sum : 0;
  table.push_back({"alignment", num(rest), "", "", "",
                   rest == fill ? "fill between sections in the link map" : "link map fill " + num(fill)});
  sum += rest;
  // After rest is added the sum can differ only when the parts were too large; with 5,030 against
  // 5,020 the note says "parts over by 10".
  std::string check =
      sum == one.bytes ? "= the resident size for 1 letter"
                       : "resident size for 1 letter is " + num(one.bytes) + ": parts over by " + num(sum - one.bytes);
  table.push_back({"sum of the parts", num(sum), "", "", "",
                   check + "; DOS keeps " + num(one.paras * 16u - one.bytes) + " more (whole paragraphs)"});
}

// ------------------------------------------------------------------ calls

// The rig's DOS, its CD-ROM drivers and the return trap of a host-initiated
// call run as host code behind gates: each costs a counted INT to the gate
// and its return. Those stubs are calibrated once and taken off the whole
// count to give the program's own share.
struct stub_costs {
  uint64_t int21 = 0;    // an application's INT 21h: DOS's gate, IRET, the trap
  uint64_t trap = 0;     // the return trap of a call DOS or the host makes
  uint64_t end2f = 0;    // DOS's own INT 2Fh handler, reached by a call passed on
  uint64_t request = 0;  // one driver request: strategy and interrupt gates
};

stub_costs stubs;  // as calibrated on the last pc, for the header

// Runs f once and returns the instructions the machine counted meanwhile. The counter is set to
// zero first, so calls must not be nested: an inner one would wipe the outer count.
uint64_t count(pc& p, const std::function<void()>& f) {
  p.mach().count_instructions = true;
  p.mach().instructions = 0;
  try {
    f();
  } catch (...) {
    // Switches counting off before passing the exception on, so that later work on the same pc is
    // not counted.
    p.mach().count_instructions = false;
    throw;
  }
  p.mach().count_instructions = false;
  return p.mach().instructions;
}

// A running total over the logs of all drives; callers take it before and after an operation and
// subtract.
size_t requests(pc& p) {
  size_t n = 0;
  for (auto& d : p.cdroms()) n += d->log.size();
  return n;
}

cpu_regs regs(uint16_t ax) {
  cpu_regs r;
  r.set_ax(ax);
  return r;
}

// Measures the stubs on an installed pc. The program's INT 2Fh vector is replaced for a while and
// put back, and the order matters: end2f is found by subtracting trap.
stub_costs calibrate(pc& p) {
  stub_costs s;
  machine& m = p.mach();
  dos_api api(p);
  s.int21 = count(p, [&] { api.current_drive(); });
  // The vector as it stands after the install, kept for putting back below.
  uint16_t seg = m.vector_seg(0x2F), off = m.vector_off(0x2F);
  // With INT 2Fh pointing straight at the return trap, the call runs nothing but the trap itself.
  m.set_vector(0x2F, m.trap_seg(), m.trap_off());
  s.trap = count(p, [&] { p.int2f(regs(0x4300)); });
  // The handler the program passes foreign calls on to, read from its own variable.
  farptr prev = p.read<farptr>("prev_int2f");
  m.set_vector(0x2F, prev.seg, prev.off);
  // This call ends in the trap too, so the trap's cost is taken off to leave the handler's alone.
  s.end2f = count(p, [&] { p.int2f(regs(0x4300)); }) - s.trap;
  // Without this, the calls measured later would go past the program.
  m.set_vector(0x2F, seg, off);
  // A driver entry as the program reaches it: a far call from guest code.
  // Two routines in the caller's area, CALL FAR to the driver's strategy
  // entry (which only notes ES:BX) and CALL FAR to a plain RETF, differ by
  // the gate's cost less the one RETF; the interrupt entry is a gate of the
  // same kind.
  cdrom_driver& d = *p.cdroms().front();
  const uint16_t cseg = p.kernel().caller_seg();
  // An offset well into the caller's buffer, away from the names and request blocks that
  // multiplex_rows puts near its start.
  const uint32_t code = p.kernel().caller_buffer() + 0x7000;
  // The same place as an offset within cseg, since call_far takes segment and offset.
  const uint16_t coff = uint16_t(code - lin(cseg, 0));
  auto far_call_to = [&](uint16_t seg, uint16_t off) {
    // 9Ah is CALL FAR, followed by offset and segment, low bytes first: five bytes. The RETF at +5
    // ends the routine; the one at +6 is the target of the second measurement.
    const uint8_t routine[] = {0x9A, uint8_t(off), uint8_t(off >> 8), uint8_t(seg), uint8_t(seg >> 8), 0xCB, 0xCB};
    m.write(code, routine, sizeof routine);
    // Both measurements use the same address with different bytes, so the machine is told that the
    // code there has changed.
    m.code_written(code, sizeof routine);
    cpu_regs r;
    r.ss = cseg, r.esp = p.kernel().caller_sp();
    return count(p, [&] { m.call_far(cseg, coff, r); });
  };
  // The word at offset 6 of a DOS device driver's header is the offset of its strategy entry.
  uint64_t to_gate = far_call_to(d.header_seg(), m.rd16(d.header_lin() + 6));
  uint64_t to_retf = far_call_to(cseg, uint16_t(coff + 6));
  // CALL and final RETF cancel out; adding 1 gives back the plain target's own RETF, and doubling
  // covers strategy and interrupt. Counts of 5 and 4, say, would make 2 * (5 + 1 - 4) = 4 per
  // request.
  s.request = 2 * (to_gate + 1 - to_retf);
  stubs = s;
  return s;
}

struct stack_peak {
  unsigned bytes = 0;
  std::string what;
};
stack_peak peak;

// Measures one operation on p: the whole count, the program's share and
// the driver requests; returns the requests' log entries for a closer look.
struct measured {
  uint64_t instructions = 0, program = 0;
  size_t requests = 0;
  // Every command other than 128 is counted in ioctls, whatever it is.
  size_t ioctls = 0, read_longs = 0;  // requests by kind
  uint64_t sim_us = 0;                // simulated time, from the machine's clock
  uint64_t ticks = 0;                 // BIOS ticks that passed
  // "IOCTL i, READ LONG r" and the floor of the media checks.
  std::string kinds() const {
    return "IOCTL " + num(ioctls) + ", READ LONG " + num(read_longs) + "; " + num(ticks) + " ticks passed";
  }
  std::string ms() const {
    char b[32];
    // Microseconds to milliseconds with one decimal: 1,300 becomes "1.3".
    std::snprintf(b, sizeof b, "%.1f", double(sim_us) / 1000);
    return b;
  }
};

// Runs f once and works from differences: clock and log lengths are taken before and after. direct
// says that the host calls INT 2Fh itself, which costs one more return trap that no log shows.
measured measure(pc& p, const stub_costs& s, bool direct, const std::function<void()>& f) {
  dos& k = p.kernel();
  size_t n21 = k.int21_log.size(), nredir = k.redir_log.size(), n2f = k.int2f_log.size(), nreq = requests(p);
  measured out;
  // Each drive's log length beforehand, so that only the new entries are sorted by command below.
  std::vector<size_t> marks;
  for (auto& d : p.cdroms()) marks.push_back(d->log.size());
  uint64_t us0 = p.mach().clock.now_us(), ticks0 = p.mach().clock.ticks();
  // Everything read after this line is compared with the values above it, so nothing else may run
  // on p in between.
  out.instructions = count(p, f);
  out.requests = requests(p) - nreq;
  out.sim_us = p.mach().clock.now_us() - us0;
  out.ticks = p.mach().clock.ticks() - ticks0;
  // This k hides the kernel reference of the same name inside the loop; after the loop, k is the
  // kernel again.
  for (size_t k = 0; k < marks.size(); ++k) {
    const auto& log = p.cdroms()[k]->log;
    for (size_t i = marks[k]; i < log.size(); ++i) (log[i].command == 128 ? out.read_longs : out.ioctls) += 1;
  }
  // Each logged event is charged its calibrated cost. If an INT 21h cost 3 and a request 4, an
  // operation with two of the first and one of the second would have 10 taken off.
  uint64_t stubs = (k.int21_log.size() - n21) * s.int21 + (k.redir_log.size() - nredir) * s.trap +
                   (k.int2f_log.size() - n2f) * s.end2f + out.requests * s.request + (direct ? s.trap : 0);
  // If the calibrated stubs come to more than the count, the share shows as 0 instead of wrapping
  // around.
  out.program = out.instructions > stubs ? out.instructions - stubs : 0;
  return out;
}

void note_stack(pc& p, const std::string& what) {
  unsigned used = p.stack_used();
  // Strictly greater, so on a tie the operation that first reached the depth keeps its name in the
  // final table.
  if (used > peak.bytes) peak = {used, what};
}

// The usual path for one line of the table: measure f, append the row, then note the stack depth
// under the same label.
void op_row(pc& p, const stub_costs& s, const std::string& what, bool direct, const std::function<void()>& f,
            const std::string& note = "") {
  measured m = measure(p, s, direct, f);
  // An operation without driver requests shows no request kinds; a given note then stands alone,
  // with no "; " before it.
  std::string n = m.requests ? m.kinds() : "";
  if (!note.empty()) n = n.empty() ? note : n + "; " + note;
  table.push_back({what, "", num(m.instructions), num(m.program), num(m.requests), n, false, m.ms()});
  note_stack(p, what);
}

// Gives a pc with one drive, the disc in it and the program resident, or throws. Callers hold the
// pointer for as long as they use references into it.
std::unique_ptr<pc> install_disc(std::vector<uint8_t> image) {
  auto p = std::make_unique<pc>();
  p->add_cdrom("MSCD001", 1).unit(0).insert(make_iso_disc(std::move(image)));
  run_result r = p->run("/D:MSCD001");
  if (!r.resident) throw std::runtime_error("install with /D:MSCD001 failed: " + r.output);
  return p;
}

// Reads the record at the start of the drive table; drive_no counts from 0 for A.
uint16_t first_letter(pc& p) { return p.read<drive_rec>("drive_table").drive_no; }

// A drive_no of 3 gives "D:".
std::string drive_name(pc& p) { return std::string(1, char('A' + first_letter(p))) + ":"; }

// All rows share one pc and run in this order, so what an earlier call made the program read can
// lower the requests of a later one. Moving a row can change its figures.
void multiplex_rows() {
  auto pp = install_disc(build_sample_disc());
  pc& p = *pp;
  stub_costs s = calibrate(p);
  dos_api api(p);
  const uint16_t letter = first_letter(p);
  const std::string d = drive_name(p);
  machine& m = p.mach();
  const uint16_t seg = p.kernel().caller_seg();
  const uint32_t buf = p.kernel().caller_buffer();
  const uint16_t bufoff = uint16_t(buf - lin(seg, 0));
  // Registers for the calls that take a drive in CX and a buffer at ES:BX.
  auto with_buf = [&](uint16_t ax) {
    cpu_regs q = regs(ax);
    q.set_cx(letter);
    q.es = seg;
    q.set_bx(bufoff);
    return q;
  };
  // Captures the registers by value, so the lambda stays usable after q is gone.
  auto call = [&](cpu_regs q) { return [&p, q] { p.int2f(q); }; };

  heading("multiplex calls made straight to INT 2Fh (sample disc, /D:MSCD001, drive " + d + ")");
  // Measured outside op_row because its instruction count is needed again for the row after it.
  measured pass = measure(p, s, true, [&] { p.int2f(regs(0x4300)); });
  table.push_back({"AX=4300h, not ours: passed on", "", num(pass.instructions), num(pass.program), "0", ""});
  note_stack(p, "AX=4300h");
  {
    // The same call made straight to the previous handler counts only the
    // rig's stubs; the difference is what the program's entry costs every
    // multiplex call that is not its own.
    uint16_t vseg = m.vector_seg(0x2F), voff = m.vector_off(0x2F);
    farptr prev = p.read<farptr>("prev_int2f");
    m.set_vector(0x2F, prev.seg, prev.off);
    // Hides the global stubs within this block. It is a plain count including the return trap, as
    // pass.instructions is, so the trap drops out of the difference.
    uint64_t stubs = count(p, [&] { p.int2f(regs(0x4300)); });
    // Puts the program's entry back; the rows that follow must go through it.
    m.set_vector(0x2F, vseg, voff);
    table.push_back(
        {"  of which the entry's own, before the previous handler", "", num(pass.instructions - stubs), "", "", ""});
  }
  op_row(p, s, "AX=1100h, installation check", true, call(regs(0x1100)));
  auto qualify = [&](const std::string& name) {
    // The name is written while op_row's arguments are being built, before counting starts. The
    // size + 1 takes the closing zero byte along.
    m.write(buf, name.c_str(), name.size() + 1);
    cpu_regs q = regs(0x1123);
    // The name goes in at DS:SI and the qualified form comes back at ES:DI, 100h bytes further on,
    // so a name must stay shorter than that.
    q.ds = seg, q.set_si(bufoff);
    q.es = seg, q.set_di(uint16_t(bufoff + 0x100));
    return q;
  };
  op_row(p, s, "AX=1123h, qualify C:\\X (not ours): declined", true, call(qualify("C:\\X")));
  op_row(p, s, "AX=1123h, qualify " + d + "\\README.TXT (claimed)", true, call(qualify(d + "\\README.TXT")));
  op_row(p, s, "AX=1500h, drive count", true, call(regs(0x1500)));
  op_row(p, s, "AX=1501h, drive device list", true, call(with_buf(0x1501)));
  op_row(p, s, "AX=1502h, copyright file name", true, call(with_buf(0x1502)), "first descriptor read of the drive");
  op_row(p, s, "AX=1503h, abstract file name", true, call(with_buf(0x1503)));
  op_row(p, s, "AX=1504h, bibliographic file name", true, call(with_buf(0x1504)));
  {
    cpu_regs q = with_buf(0x1505);
    q.set_dx(0);
    op_row(p, s, "AX=1505h, volume descriptor 0", true, call(q));
  }
  {
    cpu_regs q = with_buf(0x1508);
    // DX is the number of sectors and SI:DI the first one, high word first, so this reads sectors
    // 16 to 31. At 2,048 bytes each, that is 32 KiB from ES:BX, which also covers the calibration
    // routine at +7000h; it is no longer needed by then.
    q.set_dx(16);
    q.set_si(0), q.set_di(16);
    op_row(p, s, "AX=1508h, absolute read of 16 sectors", true, call(q));
  }
  {
    cpu_regs q = with_buf(0x1509);
    q.set_dx(1);
    op_row(p, s, "AX=1509h, absolute write (refused)", true, call(q));
  }
  {
    cpu_regs q = regs(0x150B);
    q.set_cx(letter);
    op_row(p, s, "AX=150Bh, drive check", true, call(q));
  }
  op_row(p, s, "AX=150Ch, version", true, call(regs(0x150C)));
  op_row(p, s, "AX=150Dh, drive letters", true, call(with_buf(0x150D)));
  {
    cpu_regs q = regs(0x150E);
    // BX=0 makes this a query; the setting is not changed.
    q.set_bx(0), q.set_cx(letter);
    op_row(p, s, "AX=150Eh, get device parameters", true, call(q));
  }
  {
    cpu_regs q = with_buf(0x150F);
    q.set_cx(letter);
    q.set_si(seg), q.set_di(uint16_t(bufoff + 0x200));
    op_row(p, s, "AX=150Fh, directory entry", true, call(q));
  }
  {
    // IOCTL input (03h) asking for the device status (control block 06h).
    uint8_t req[26] = {};
    // Byte 0 is the request's length and byte 2 its command code.
    req[0] = 26, req[2] = 3;
    uint16_t block = uint16_t(bufoff + 0x40);
    // The transfer address as a far pointer, offset first: it leads to the control block 40h bytes
    // behind the request.
    req[14] = uint8_t(block), req[15] = uint8_t(block >> 8), req[16] = uint8_t(seg), req[17] = uint8_t(seg >> 8);
    // The transfer length: the code byte and the four status bytes behind it.
    req[18] = 5;
    uint8_t ctl[5] = {6, 0, 0, 0, 0};
    cpu_regs q = with_buf(0x1510);
    // Both blocks are written just before the call, inside the measured function; host writes run
    // no guest instructions, so the count is unaffected.
    op_row(p, s, "AX=1510h, device request: device status", true, [&, q] {
      m.write(buf, req, sizeof req);
      m.write(buf + 0x40, ctl, sizeof ctl);
      p.int2f(q);
    });
  }

  heading("calls through DOS's file API (INT 21h; the sample disc)");
  // From here on direct is false: DOS makes the multiplex calls, and their return traps are
  // counted through redir_log.
  op_row(p, s, "truename C:\\X (DOS asks no redirector for a local drive)", false, [&] { api.truename("C:\\X"); });
  op_row(p, s, "truename \\\\SERVER\\X: DOS's 1123h declined", false, [&] { api.truename("\\\\SERVER\\X"); });
  op_row(p, s, "open C:\\X.TXT (local, not found)", false, [&] { api.open("C:\\X.TXT"); });
  op_row(p, s, "truename " + d + "\\README.TXT: 1123h served", false, [&] { api.truename(d + "\\README.TXT"); });
}

// A disc for the file services: a 128 KiB file and a directory of 1,000
// files.
iso_node files_tree() {
  std::vector<uint8_t> big(128 * 1024);
  // The shifted term adds the sector number, so the file's 64 sectors all differ: their first
  // bytes run from 0 to 63, as i * 7 is a multiple of 256 at each sector's start.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 11));
  std::vector<iso_node> many;
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.TXT", i);
    many.push_back(iso_node::file(name, std::string("x")));
  }
  return iso_node::directory("", {iso_node::file("BIG.DAT", big), iso_node::directory("MANY", many),
                                  iso_node::file("README.TXT", std::string("readme\r\n"))});
}

// The floor of a file service: each directory sector it must look at read
// once, and the media check's two IOCTL requests once per tick that passed
// (and once in the tick it started).
std::string floor_note(uint32_t dir_sectors, const measured& m, const char* how = "directory sectors once") {
  // The tick an operation starts in counts as well: 4 ticks passed give 2 * (4 + 1) = 10 IOCTL
  // requests.
  return "floor: READ LONG " + num(dir_sectors) + " (" + how + "), IOCTL " + num(2 * (m.ticks + 1)) + " (2 per tick)";
}

// Sectors a bisection over n sorted directory sectors reads: about
// ceil(log2 n) probes, then the sector that holds the name.
uint32_t bisection_reads(uint32_t n) {
  // For 70 sectors, 7 probes are needed (64 is too few, 128 enough), so the result is 8. For a
  // single sector the loop does not run and the result is 1.
  uint32_t probes = 0;
  while ((1u << probes) < n) ++probes;
  return probes + 1;
}

// Rounds up to whole sectors of 2,048 bytes: 4,097 bytes make 3. A path that is not on the disc
// makes at() throw.
uint32_t sectors_of(const built_iso& iso, const std::string& path) { return (iso.where.at(path).size + 2047) / 2048; }

// The rows depend on each other: the first open must come straight after the install to be cold,
// and the reads use the handle of the second open.
void file_rows() {
  built_iso iso = build_iso(files_tree());
  auto pp = install_disc(iso.bytes);
  pc& p = *pp;
  stub_costs s = calibrate(p);
  dos_api api(p);
  const std::string d = drive_name(p);
  heading("file services through DOS's file API (INT 21h; disc with BIG.DAT of 128 KiB, MANY\\ of 1,000 files)");
  uint16_t h = 0;
  // Leaves the handle in h for the rows after it, and throws on failure, so a failed open cannot
  // be listed as a cheap one.
  auto open = [&] {
    auto r = api.open(d + "\\BIG.DAT");
    if (!r) throw std::runtime_error("open " + d + "\\BIG.DAT failed, error " + num(r.error));
    h = r.value;
  };
  op_row(p, s, "open BIG.DAT, cold (first open after install)", false, open);
  op_row(p, s, "close", false, [&] { api.close(h); });
  op_row(p, s, "open BIG.DAT, warm (the same file again)", false, open);
  // Reads from wherever the handle stands: at 0 right after the open, later at 1000. The size
  // check keeps a short read out of the table.
  auto read64 = [&] {
    auto r = api.read(h, 65536);
    if (!r || r.value.size() != 65536) throw std::runtime_error("64 KiB read of BIG.DAT came back short");
  };
  op_row(p, s, "read 64 KiB from position 0 (3 calls)", false, read64);
  // Done outside op_row, so its cost does not show in the read's row.
  api.seek(h, 0, 1000);
  op_row(p, s, "read 64 KiB from position 1000 (3 calls)", false, read64);
  op_row(p, s, "seek from end (4202h)", false, [&] { api.seek(h, 2, 0); });
  api.close(h);
  op_row(p, s, "get attributes of BIG.DAT", false, [&] { api.getattr(d + "\\BIG.DAT"); });
  op_row(p, s, "chdir " + d + "\\MANY", false, [&] { api.chdir(d + "\\MANY"); });
  op_row(p, s, "chdir back to " + d + "\\", false, [&] { api.chdir(d + "\\"); });
  // DOS's disk-free call counts drives from 1, with 0 for the current one, hence the + 1: D:, held
  // as 3, is asked for as 4.
  op_row(p, s, "disk free", false, [&] { api.disk_free(uint8_t(first_letter(p) + 1)); });
  size_t found = 0;
  // Measured by hand, since the note divides by the number of files found. The check below also
  // rules out a division by zero.
  measured m = measure(p, s, false, [&] { found = api.list(d + "\\MANY\\*.*", 0).size(); });
  if (found != 1000) throw std::runtime_error("MANY\\*.* listed " + num(found) + " files, not 1000");
  table.push_back({"find first + next over MANY\\*.* (1,000 files)", "", num(m.instructions), num(m.program),
                   num(m.requests),
                   num(m.instructions / found) + " per entry (program " + num(m.program / found) + "); " + m.kinds() +
                       "; " + floor_note(sectors_of(iso, "/MANY"), m),
                   false, m.ms()});
  note_stack(p, "find over MANY\\*.*");
}

// Names DOS cannot show: a directory of 1,000 long names (which DOS sees
// by their aliases) beside one of 1,000 8.3 names, with the same number of
// records.
void alias_rows() {
  std::vector<iso_node> longs, shorts;
  for (int i = 0; i < 1000; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "Long file name number %04d.text", i);
    longs.push_back(iso_node::file(name, std::string("x")));
    std::snprintf(name, sizeof name, "F%04d.TXT", i);
    shorts.push_back(iso_node::file(name, std::string("x")));
  }
  built_iso iso =
      build_iso(iso_node::directory("", {iso_node::directory("LONG", longs), iso_node::directory("MANY", shorts)}));
  auto pp = install_disc(iso.bytes);
  pc& p = *pp;
  stub_costs s = calibrate(p);
  dos_api api(p);
  const std::string d = drive_name(p);
  heading("names DOS cannot show (LONG\\ of 1,000 long names in " + num((iso.where.at("/LONG").size + 2047) / 2048) +
          " sectors, MANY\\ of 1,000 8.3 names in " + num((iso.where.at("/MANY").size + 2047) / 2048) + ")");
  // The listing is kept because the aliases are made by the program: the lookups below take their
  // names from it and do not guess them.
  std::vector<found_file> listed;
  measured m = measure(p, s, false, [&] { listed = api.list(d + "\\LONG\\*.*", 0); });
  if (listed.size() != 1000) throw std::runtime_error("LONG\\*.* listed " + num(listed.size()) + " files, not 1000");
  table.push_back({"find first + next over LONG\\*.* (1,000 aliases)", "", num(m.instructions), num(m.program),
                   num(m.requests), num(m.instructions / 1000) + " per entry (program " + num(m.program / 1000) + ")"});
  // The path is copied into the inner lambda but api is held by reference, so the result must not
  // outlive this function.
  auto attr = [&](const std::string& path) {
    return [&api, path] {
      if (!api.getattr(path)) throw std::runtime_error("get attributes of " + path + " failed");
    };
  };
  op_row(p, s, "get attributes of LONG\\" + listed.back().name + " (the last, by its alias)", false,
         attr(d + "\\LONG\\" + listed.back().name));
  // Index 500 is the 501st name listed, the counterpart of F0500.TXT below.
  op_row(p, s, "get attributes of LONG\\" + listed[500].name + " (the 501st, by its alias)", false,
         attr(d + "\\LONG\\" + listed[500].name));
  op_row(p, s, "get attributes of LONG\\LONG (the old cut name: the whole directory, then the first)", false,
         attr(d + "\\LONG\\LONG"));
  op_row(p, s, "get attributes of MANY\\F0999.TXT (the last 8.3 name, for comparison)", false,
         attr(d + "\\MANY\\F0999.TXT"));
  op_row(p, s, "get attributes of MANY\\F0500.TXT (the 501st 8.3 name)", false, attr(d + "\\MANY\\F0500.TXT"));
  // What COPY makes of one name: get attributes, find first, open, close.
  auto copy_calls = [&](const std::string& path) {
    return [&api, path] {
      // Any failing step throws; without that, a failed lookup would make the sequence look
      // shorter than it is.
      if (!api.getattr(path) || !api.find_first(path, 0))
        throw std::runtime_error("COPY's calls on " + path + " failed");
      auto h = api.open(path);
      if (!h) throw std::runtime_error("open " + path + " failed");
      api.close(h.value);
    };
  };
  // Entry 998 was not looked up singly in the rows above, which used the last and the 501st;
  // F0998.TXT below is likewise new.
  op_row(p, s, "COPY's calls on LONG\\" + listed[998].name + " (attributes, find first, open, close)", false,
         copy_calls(d + "\\LONG\\" + listed[998].name));
  op_row(p, s, "COPY's calls on MANY\\F0998.TXT (attributes, find first, open, close)", false,
         copy_calls(d + "\\MANY\\F0998.TXT"));
}

// A disc whose path table runs to several sectors: 500 directories inside
// A, and a file in the root.
void path_table_rows() {
  // An ISO 9660 path table record is 8 bytes plus the name, padded to even length. 500 names of
  // five letters take 14 bytes each, and the root and A 10 each: 7,020 bytes, or 4 sectors.
  std::vector<iso_node> deep;
  for (int i = 0; i < 500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "D%04d", i);
    deep.push_back(iso_node::directory(name, {iso_node::file("F.TXT", std::string("f"))}));
  }
  built_iso iso = build_iso(iso_node::directory(
      "", {iso_node::directory("A", deep), iso_node::file("README.TXT", std::string("readme\r\n"))}));
  auto pp = install_disc(iso.bytes);
  pc& p = *pp;
  stub_costs s = calibrate(p);
  dos_api api(p);
  const std::string d = drive_name(p);
  heading("lookups on a disc with a path table of " + num((iso.path_table_size + 2047) / 2048) +
          " sectors (A\\ holds 500 directories)");
  op_row(p, s, "get attributes of README.TXT (root)", false, [&] { api.getattr(d + "\\README.TXT"); });
  op_row(
      p, s, "get attributes of A\\D0499\\F.TXT", false, [&] { api.getattr(d + "\\A\\D0499\\F.TXT"); },
      "floor: the path table, D0499's sector, one media check");
}

// COPY of the last file of a directory of 3,000 entries: open, read, close.
void copy_rows() {
  std::vector<iso_node> files;
  for (int i = 0; i < 3000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.TXT", i);
    // Only the last file has a text of its own; it is the one read singly below.
    files.push_back(iso_node::file(name, std::string(i == 2999 ? "the last file\r\n" : "x")));
  }
  built_iso iso = build_iso(iso_node::directory("", {iso_node::directory("BIG3K", files)}));
  auto pp = install_disc(iso.bytes);
  pc& p = *pp;
  stub_costs s = calibrate(p);
  dos_api api(p);
  const std::string d = drive_name(p);
  heading("COPY off a directory of 3,000 entries (open, read, close)");
  // The first lookup after the install, so the directory has not been read yet; this is what the
  // "first time" in the row's label rests on.
  measured m = measure(p, s, false, [&] {
    auto r = api.read_file(d + "\\BIG3K\\F2999.TXT");
    if (!r.ok) throw std::runtime_error("reading BIG3K\\F2999.TXT failed");
  });
  table.push_back(
      {"COPY BIG3K\\F2999.TXT (the last entry), first time", "", num(m.instructions), num(m.program), num(m.requests),
       m.kinds() + "; " +
           floor_note(bisection_reads(sectors_of(iso, "/BIG3K")), m, "a bisection of the sorted directory") +
           ", then the file's sector",
       false, m.ms()});
  // A name that is not there, as DOS asks for a program along PATH: the
  // bisection finds no place for it, then the records are walked once for
  // the names a disc out of order or a cut long name could give.
  m = measure(p, s, false, [&] {
    // Success is the error here: the row stands for a name that must not be found.
    if (api.getattr(d + "\\BIG3K\\NOSUCH.TXT")) throw std::runtime_error("BIG3K\\NOSUCH.TXT found");
  });
  table.push_back({"get attributes of BIG3K\\NOSUCH.TXT (not there)", "", num(m.instructions), num(m.program),
                   num(m.requests), m.kinds(), false, m.ms()});
  // XCOPY /S of the whole directory with the simulator's shell: its two
  // listings, then each file's open, attribute questions, read and close.
  rig::temp_dir host;
  // Collects what the shell prints; the check below looks in it for the number of files copied.
  std::ostringstream out;
  rig::shell_config sc;
  sc.command_steps = 0;
  rig::shell sh(p, out, sc);
  bool copied = false;
  m = measure(p, s, false, [&] { copied = sh.execute("XCOPY " + d + "\\BIG3K \"" + (host / "out") + "\" /S"); });
  // Both the result and the reported count must fit, so a copy that stopped early is not divided
  // by 3,000 files below.
  if (!copied || out.str().find("3000 file(s) copied") == std::string::npos)
    throw std::runtime_error("XCOPY of BIG3K failed: " + out.str().substr(0, 400));
  // Requests per file with two decimals, in whole numbers: 3,150 requests give 1, then 150 * 100 /
  // 3000 = 5, split into the digits 0 and 5, so "1.05".
  table.push_back({"XCOPY /S of BIG3K (3,000 files)", "", num(m.instructions), num(m.program), num(m.requests),
                   num(m.requests / 3000) + "." + num(m.requests % 3000 * 100 / 3000 / 10) +
                       num(m.requests % 3000 * 100 / 3000 % 10) + " requests per file; " + m.kinds(),
                   false, m.ms()});
  note_stack(p, "COPY off BIG3K");
}

// 50 directories of 100 files each, for a listing of the whole tree.
iso_node tree_disc() {
  std::vector<iso_node> dirs;
  for (int i = 0; i < 50; ++i) {
    std::vector<iso_node> files;
    for (int j = 0; j < 100; ++j) {
      char name[16];
      std::snprintf(name, sizeof name, "FILE%04d.TXT", j);
      files.push_back(iso_node::file(name, std::string("x")));
    }
    char name[8];
    std::snprintf(name, sizeof name, "DIR%02d", i);
    dirs.push_back(iso_node::directory(name, files));
  }
  return iso_node::directory("", dirs);
}

void tree_rows() {
  built_iso iso = build_iso(tree_disc());
  // The floor: each directory's sectors read once.
  std::vector<std::pair<uint32_t, uint32_t>> dir_extents;  // first sector, sectors
  uint32_t floor = 0;
  for (const auto& [path, ext] : iso.where) {
    // File paths carry the ";" of their version suffix and directory paths do not, so what remains
    // is directories.
    if (path.find(';') != std::string::npos) continue;  // a file
    uint32_t n = (ext.size + 2047) / 2048;
    dir_extents.push_back({ext.lba, n});
    floor += n;
  }
  auto pp = install_disc(iso.bytes);
  pc& p = *pp;
  stub_costs s = calibrate(p);
  dos_api api(p);
  const std::string d = drive_name(p);
  cdrom_driver& drv = *p.cdroms().front();
  // Entries before this point come from the install and the calibration and must not count as part
  // of the listing.
  size_t log_from = drv.log.size();
  size_t files = 0, dirs = 0;
  // A std::function, because the lambda calls itself by name. It counts files and directories on
  // the way, so it has to run exactly once.
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    // 16h asks for hidden, system and directory entries besides plain files; without the directory
    // bit the walk would stay in the root.
    for (const found_file& f : api.list(dir + "\\*.*", 0x16)) {
      // Following these would send the recursion round in circles.
      if (f.name == "." || f.name == "..") continue;
      if (f.attr & 0x10) {
        ++dirs;
        walk(dir + "\\" + f.name);
      } else {
        ++files;
      }
    }
  };
  measured m = measure(p, s, false, [&] { walk(d); });
  uint64_t dir_sectors = 0, sectors = 0, reads = 0;
  for (size_t i = log_from; i < drv.log.size(); ++i) {
    const cd_request& q = drv.log[i];
    if (q.command != 128) continue;
    ++reads;
    sectors += q.count;
    // Checks each sector of a read against all directory extents, as one read may cover both
    // directory and file sectors. A sector read twice counts twice, which is how the total rises
    // above the floor.
    for (uint32_t k = q.start; k < q.start + q.count; ++k)
      for (auto [first, n] : dir_extents)
        if (k >= first && k < first + n) ++dir_sectors;
  }
  heading("whole-tree listing (disc of " + num(dirs) + " directories x 100 files, find first + next in each)");
  // The max avoids a division by zero if no file was listed.
  table.push_back({"list " + d + "\\ and every directory: " + num(files) + " files", "", num(m.instructions),
                   num(m.program), num(m.requests),
                   num(m.instructions / std::max<size_t>(files, 1)) + " per file; requests: " + num(reads) +
                       " READ LONG, " + num(m.requests - reads) + " others; " + m.kinds() + "; " + floor_note(floor, m),
                   false, m.ms()});
  table.push_back({"  directory sectors read (floor: each directory sector once)", "", "", "", num(dir_sectors),
                   "floor " + num(floor) + " (sum over " + num(dir_extents.size()) +
                       " directories of ceil(size/2048)); " + num(sectors) + " sectors read in all"});
  note_stack(p, "whole-tree listing");
}

// A directory of 3,000 small files, for a copy of the tree (XCOPY /S).
iso_node wide_disc() {
  std::vector<iso_node> files;
  for (int j = 0; j < 3000; ++j) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.DAT", j);
    // Sizes run from 100 to 999 bytes and the fill letter cycles through the alphabet: file 901
    // holds 101 times "r".
    files.push_back(iso_node::file(name, std::string(size_t(100 + j % 900), char('a' + j % 26))));
  }
  return iso_node::directory("", {iso_node::directory("WIDE", files)});
}

// 20 directories of 10 files of 2 to 20 KiB: a program's start reads these.
iso_node program_disc() {
  std::vector<iso_node> dirs;
  for (int i = 0; i < 20; ++i) {
    std::vector<iso_node> files;
    for (int j = 0; j < 10; ++j) {
      char name[16];
      std::snprintf(name, sizeof name, "PART%02d.BIN", j);
      // Spreads the sizes in a fixed way, the same on every run: the first file has 2,048 bytes,
      // the second 2,048 + 7,919 = 9,967, and the fourth wraps round to 2,048 + 5,325 = 7,373.
      files.push_back(iso_node::file(name, std::string(size_t(2048 + ((i * 10 + j) * 7919) % (18 * 1024)), 'p')));
    }
    char name[8];
    std::snprintf(name, sizeof name, "PRG%02d", i);
    dirs.push_back(iso_node::directory(name, files));
  }
  return iso_node::directory("", dirs);
}

size_t read_longs(pc& p, size_t from) {
  size_t n = 0;
  const cdrom_driver& drv = *p.cdroms().front();
  // Adds 1 for each READ LONG from entry from onwards; looks at the first drive alone.
  for (size_t i = from; i < drv.log.size(); ++i) n += drv.log[i].command == 128;
  return n;
}

// The walks of the buffer rows, on the native build: the program's
// requests are the same on both backends, and the emulated CPU would take
// minutes over the 3,000 opens of the copy.
std::unique_ptr<pc> install_for_walks(const std::vector<uint8_t>& image, const std::string& options, backend be) {
  pc_config cfg;
  cfg.be = be;
  // The XMS driver is there only for /X runs; otherwise p.xms() may be null, which the rows check
  // for.
  if (options.find("/X") != std::string::npos) cfg.xms_kib = 1024;
  auto p = std::make_unique<pc>(cfg);
  p->add_cdrom("MSCD001", 1).unit(0).insert(make_iso_disc(image));
  run_result r = p->run("/D:MSCD001 " + options);
  if (!r.resident) throw std::runtime_error("install with /D:MSCD001 " + options + " failed: " + r.output);
  return p;
}

void buffer_rows() {
  heading(
      "sector buffers (/M:n) and the XMS cache (/X:k, an XMS driver of 1 MiB): resident bytes (CPU backend), "
      "requests, XMS moves and simulated ms (native build: the same requests, each served call counted as "
      "1,500 instructions) of walks done twice");
  const std::vector<uint8_t> tree = build_iso(tree_disc()).bytes, wide = build_iso(wide_disc()).bytes,
                             prog = build_iso(program_disc()).bytes;
  for (const char* o : {"/M:1", "/M:4", "/M:16", "/X:512", "/X:512 /M:4"}) {
    {
      // The resident size is taken on the CPU backend; this pc is dropped again before the walks,
      // which each install their own.
      auto pp = install_for_walks(tree, o, backend::cpu);
      table.push_back(
          {std::string(o) + ": resident, 1 letter", num(pp->resident_bytes()), "", "", "", "/M:1 is the default"});
    }
    // Runs f once and adds a row from the differences in log length, XMS moves and clock. Its name
    // hides the struct, hence the ::row inside. The instruction cells stay empty, as nothing is
    // counted here.
    auto row = [&](pc& p, const std::string& what, const std::function<void()>& f) {
      size_t from = p.cdroms().front()->log.size(), req = requests(p);
      // 0Bh is the XMS function that moves a block of extended memory.
      size_t moves = p.xms() ? p.xms()->count(0x0B) : 0;
      uint64_t ps = p.mach().clock.now_ps();
      f();
      size_t m = p.xms() ? p.xms()->count(0x0B) - moves : 0;
      ::row r{std::string(o) + ": " + what,
              "",
              "",
              "",
              num(requests(p) - req),
              num(read_longs(p, from)) + " READ LONG, " + num(m) + " XMS moves"};
      char ms[32];
      // The clock is read in picoseconds, and 1e9 of them make a millisecond.
      std::snprintf(ms, sizeof ms, "%.1f", double(p.mach().clock.now_ps() - ps) / 1e9);
      r.ms = ms;
      table.push_back(r);
    };
    {
      auto pp = install_for_walks(tree, o, backend::native);
      pc& p = *pp;
      dos_api api(p);
      std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        for (const found_file& f : api.list(dir + "\\*.*", 0x16))
          if ((f.attr & 0x10) && f.name != "." && f.name != "..") walk(dir + "\\" + f.name);
      };
      // Both passes use the same install: the first starts cold, the second shows what the buffers
      // and the cache still held.
      for (int pass = 1; pass <= 2; ++pass)
        row(p, "whole-tree listing (50 x 100 files), pass " + num(pass), [&] { walk(drive_name(p)); });
    }
    {
      // A new install, so the buffers hold nothing of the tree walk before it.
      auto pp = install_for_walks(wide, o, backend::native);
      pc& p = *pp;
      dos_api api(p);
      const std::string dir = drive_name(p) + "\\WIDE";
      row(p, "XCOPY /S of a directory of 3,000 files", [&] {
        // Lists the directory, then reads each file whole; the data is dropped, and no shell or
        // host folder is involved as in copy_rows.
        for (const found_file& f : api.list(dir + "\\*.*", 0x16))
          if (!(f.attr & 0x10)) api.read_file(dir + "\\" + f.name);
      });
    }
    {
      auto pp = install_for_walks(prog, o, backend::native);
      pc& p = *pp;
      dos_api api(p);
      const std::string d = drive_name(p);
      for (int pass = 1; pass <= 2; ++pass)
        row(p, "program start (200 files of 2-20 KiB in 20 directories), pass " + num(pass), [&] {
          // Opens the files in a fixed order without listing a directory first, so each name has
          // to be looked up by its path.
          for (int i = 0; i < 20; ++i)
            for (int j = 0; j < 10; ++j) {
              char name[40];
              std::snprintf(name, sizeof name, "\\PRG%02d\\PART%02d.BIN", i, j);
              api.read_file(d + name);
            }
        });
    }
  }
}

}  // namespace

// An image drive (/I) against the same disc in the rig's CD-ROM drive: the
// whole-tree listing and XCOPY /S of the 50 x 100 disc. For the image,
// "requests" counts the READ requests its sectors cost at the disk's block
// device driver (the CD-ROM driver is not used).
void image_rows() {
  built_iso iso = build_iso(tree_disc());
  heading("image drive (/I:C:\\DISC.ISO, FAT16 disk) against the same disc on the CD-ROM driver (50 x 100 files)");
  rig::temp_dir dir;
  std::string iso_path = dir.write("disc.iso", iso.bytes);
  std::string img = dir / "c.img";
  // 65,536 sectors of 512 bytes make a 32 MiB disk: 512 cylinders of 4 heads and 32 sectors. At 4
  // sectors a cluster that is a little under 16,384 clusters, which lies in FAT16's range.
  rig::run_tool({"mformat", "-C", "-i", img, "-T", "65536", "-h", "4", "-s", "32", "-c", "4", "::"});
  rig::run_tool({"mcopy", "-i", img, iso_path, "::/DISC.ISO"});
  // The CD-ROM pass has to come first: its resident size is what the image pass is compared with.
  for (bool image : {false, true}) {
    std::unique_ptr<pc> pp;
    if (image) {
      pp = std::make_unique<pc>();
      pp->add_cdrom("MSCD001", 1);  // no disc: only the calibration's far calls use it
      // Drive 2, counted from A as 0, is the C: that the /I option names.
      pp->add_disk(2, fat_disk::from_file(img));
      run_result r = pp->run("/I:C:\\DISC.ISO");
      if (!r.resident) throw std::runtime_error("install with /I failed: " + r.output);
    } else {
      pp = install_disc(iso.bytes);
    }
    pc& p = *pp;
    // Static, so the value set in the first pass is still there in the second.
    static uint32_t cd_bytes = 0;
    if (!image) cd_bytes = p.resident_bytes();
    if (image) {
      // The distance between two symbols of the program gives the size of the device code.
      uint32_t code = uint32_t(p.sym("__image_code_end") - p.sym("__image_code"));
      uint32_t more = p.resident_bytes() - cd_bytes;
      // The runs' table is not measured but is what remains of the increase after the code and the
      // two structures, so any other difference between the two installs would show up in it.
      table.push_back({"resident, 1 letter, with the image", num(p.resident_bytes()), "", "", "",
                       num(more) + " more than /D:MSCD001: device code " + num(code) + ", its block and unit " +
                           num(sizeof(image_dev) + sizeof(image_unit)) + ", runs' table " +
                           num(more - code - sizeof(image_dev) - sizeof(image_unit)) + " (16 runs kept)"});
    }
    stub_costs s = calibrate(p);
    dos_api api(p);
    const std::string d = drive_name(p);
    auto row_of = [&](const std::string& what, const std::function<void()>& f) {
      // The disk's log length before the operation; without an image there is no disk to ask, so
      // it is left at 0.
      size_t disk_from = image ? p.disks().front()->log.size() : 0;
      measured m = measure(p, s, false, f);
      std::string note = m.kinds();
      size_t reqs = m.requests;
      if (image) {
        const auto& log = p.disks().front()->log;
        size_t reads = 0, sectors = 0;
        // Each log entry is one request at the block driver, and its count is the number of disk
        // sectors.
        for (size_t i = disk_from; i < log.size(); ++i) reads += 1, sectors += log[i].count;
        // Replaces the CD-ROM figure in the requests column; the instructions and the program's
        // share stay as measure gave them.
        reqs = reads;
        note = "block-driver READ requests " + num(reads) + ", " + num(sectors) + " disk sectors";
      }
      table.push_back({what + (image ? ", image" : ", CD-ROM driver"), "", num(m.instructions), num(m.program),
                       num(reqs), note, false, m.ms()});
    };
    row_of("whole-tree listing", [&] {
      std::function<void(const std::string&)> walk = [&](const std::string& at) {
        for (const found_file& f : api.list(at + "\\*.*", 0x16))
          if ((f.attr & 0x10) && f.name != "." && f.name != "..") walk(at + "\\" + f.name);
      };
      walk(d);
    });
    // A new host folder in each pass, so the second copy does not meet the files of the first.
    rig::temp_dir host;
    std::ostringstream out;
    rig::shell_config sc;
    sc.command_steps = 0;
    rig::shell sh(p, out, sc);
    row_of("XCOPY /S of the whole disc", [&] {
      if (!sh.execute("XCOPY " + d + "\\ \"" + (host / "out") + "\" /S"))
        throw std::runtime_error("XCOPY of the tree failed: " + out.str().substr(0, 400));
    });
    note_stack(p, image ? "image drive" : "whole-tree XCOPY");
  }
}

int main() {
  try {
    // Every measuring function has to run before the stack row and the printing below, since they
    // fill table, peak and stubs.
    resident_rows();
    memory_rows();
    multiplex_rows();
    file_rows();
    alias_rows();
    path_table_rows();
    copy_rows();
    tree_rows();
    buffer_rows();
    image_rows();
    heading("private stack (" + num(private_stack_size) + " bytes)");
    table.push_back(
        {"high-water mark over the benchmark's calls", num(peak.bytes), "", "", "", "first reached by: " + peak.what});
    stack_use suite = stack_record::largest();
    // A record of 0 bytes means nothing was noted in this run, and the row is left out.
    if (suite.bytes)
      table.push_back({"rig::stack_record of this run", num(suite.bytes), "", "", "",
                       "the test suite keeps its own record in its run"});
    // Printed after all measuring because it quotes stubs, which hold the calibration of the last
    // pc used.
    std::printf(
        "vtx-bench: VANTORIX.COM on the CPU backend (unicorn). \"instructions\" counts the whole call: the\n"
        "program's own instructions plus the rig's few stubs (its DOS stand-in and CD-ROM driver run as host\n"
        "code behind gates, so only their entry and return stubs count). \"program\" is the count less those\n"
        "stubs, calibrated on this machine: %llu per INT 21h, %llu per return trap, %llu per call passed to DOS's\n"
        "own INT 2Fh handler, %llu per driver request. \"requests\" counts CD-ROM driver requests. \"sim ms\" is\n"
        "the simulated time of the call: instructions at 8 million a second, driver requests by the drive model\n"
        "(1 ms an IOCTL, a seek of 10-150 ms for a READ LONG away from the last, 8x transfer); a tick is 54.9 ms.\n\n",
        (unsigned long long)stubs.int21, (unsigned long long)stubs.trap, (unsigned long long)stubs.end2f,
        (unsigned long long)stubs.request);
    print_table();
  } catch (const std::exception& e) {
    // Brings out what is buffered for stdout first, so that the error message comes after it.
    std::fflush(stdout);
    std::fprintf(stderr, "vtx-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
