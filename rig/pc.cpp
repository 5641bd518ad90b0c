#include "rig/pc.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "driver/image.h"
#include "resident/state.h"
#include "rig/core/native.h"
#include "volume/volume.h"

namespace rig {

// The name of the native build's multiplex entry gate (platform/host).
const char* const native_entry_name = "vantorix multiplex entry";

// Defined in rig/program_symbols.cpp and declared by hand here, so a change of parameters there
// must be repeated.
long native_symbol_offset(const std::string& name);
bool native_routine_call(const std::string& name, const uint32_t* args, uint32_t* result);

const char* backend_name(backend b) { return b == backend::cpu ? "cpu" : "native"; }

namespace {

struct stack_record_state {
  std::string scenario;
  unsigned scenario_peak = 0;
  stack_use largest;
};
stack_record_state& record() {
  static stack_record_state s;
  return s;
}

// The comparison is strict, so a tie keeps the earlier scenario: 300 bytes in "a" and then 300 in
// "b" leaves "a" as the largest.
void hand_in(unsigned bytes) {
  stack_record_state& s = record();
  s.scenario_peak = std::max(s.scenario_peak, bytes);
  if (bytes > s.largest.bytes) s.largest = {bytes, s.scenario};
}

}  // namespace

namespace stack_record {
// The largest figure survives this. A pc counts towards the scenario running when it is destroyed,
// even if it was created under an earlier one.
void begin_scenario(const std::string& name) {
  record().scenario = name;
  record().scenario_peak = 0;
}
unsigned scenario_peak() { return record().scenario_peak; }
stack_use largest() { return record().largest; }
}  // namespace stack_record

static std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), {}};
}

pc::pc(pc_config cfg) : cfg_(std::move(cfg)), m_(std::make_unique<machine>()) {
  m_->set_cpu(cfg_.be == backend::cpu ? make_unicorn_cpu() : make_stub_cpu());
  dos_ = std::make_unique<dos>(*m_, cfg_.dos);
  if (cfg_.xms_kib || cfg_.xms_umb_kib) xms_ = std::make_unique<xms_driver>(*m_, *dos_, cfg_.xms_kib, cfg_.xms_umb_kib);
  if (cfg_.be == backend::cpu) {
    com_ = slurp(cfg_.com_path.empty() ? VTX_DEFAULT_COM : cfg_.com_path);
    std::istringstream syms([&] {
      auto b = slurp(cfg_.sym_path.empty() ? VTX_DEFAULT_SYM : cfg_.sym_path);
      return std::string(b.begin(), b.end());
    }());
    std::string addr, type, name;
    while (syms >> addr >> type >> name) syms_.emplace_back(name, uint32_t(std::stoul(addr, nullptr, 16)));
  }
}

pc::~pc() {
  // The stack figures of this PC's copies, before its memory goes.
  try {
    note_stack(live_copies());
    unsigned deepest = 0;
    // The figure is the deepest single copy, not a sum; copies removed earlier count with what was
    // sampled while they lived.
    for (unsigned b : stack_peak_) deepest = std::max(deepest, b);
    if (!stack_peak_.empty()) hand_in(deepest);
  } catch (...) {
    // A copy without the stack symbol: nothing to record.
  }
  // Native copies of this PC's program die with its memory.
  if (cfg_.be == backend::native) {
    // The host's instance list outlives this pc. A later machine could be allocated at the same
    // address and would then match these entries in enter_copy(), so the pointers are cleared.
    native_host& h = native_host::get();
    for (auto& inst : h.instances)
      if (inst.mach == m_.get()) inst.mach = nullptr;
    if (h.mach == m_.get()) h.mach = nullptr, h.current = nullptr;
  }
}

// The reference returned stays valid when more drivers are added, because the vector holds
// pointers and only those move.
cdrom_driver& pc::add_cdrom(const std::string& name, int units) {
  uint16_t seg = dos_->alloc_driver_space(cdrom_driver::paras_needed);
  drivers_.push_back(std::make_unique<cdrom_driver>(*m_, seg, name, units));
  dos_->add_device(seg, 0);
  return *drivers_.back();
}

fat_disk& pc::add_disk(int drive, fat_disk d) {
  disks_.push_back(std::make_unique<fat_disk>(std::move(d)));
  dos_->add_disk(drive, *disks_.back());
  return *disks_.back();
}

cdrom_driver& pc::cdrom(const std::string& name) {
  for (auto& d : drivers_)
    if (d->name() == name) return *d;
  throw std::runtime_error("no CD-ROM driver " + name);
}

run_result pc::run(const std::string& args, bool high) {
  std::string tail = args.empty() ? std::string() : " " + args;
  note_stack(live_copies());  // this run may be given a removed copy's memory
  size_t out_from = dos_->console.size();
  dos_->clear_end();
  const uint16_t vec_seg = m_->vector_seg(0x2F), vec_off = m_->vector_off(0x2F);
  std::vector<uint16_t> alive_before;
  for (size_t k = 0; k < copies_.size(); ++k)
    if (copy_alive(k)) alive_before.push_back(homes_[k]);
  uint16_t psp = dos_->create_process("C:\\VANTORIX.COM", tail, high);
  if (cfg_.be == backend::cpu) {
    m_->write(lin(psp, 0x100), com_.data(), com_.size());
    m_->code_written(lin(psp, 0x100), uint32_t(com_.size()));
    if (cfg_.old_cpu) {
      uint32_t at = lin(psp, 0) + sym_offset(cfg_.old_cpu == 86 ? "cpu_probe_8086" : "cpu_probe_286");
      m_->probes.push_back({at, [kind = cfg_.old_cpu](cpu_regs& r) {
                              if (kind == 86)
                                r.eax |= 0xF000;  // an 8086 reads bits 12-15 as 1
                              else
                                r.eax &= ~0x7000u;  // a 286 in real mode reads bits 12-14 as 0
                            }});
    }
    cpu_regs r;
    r.cs = r.ds = r.es = r.ss = psp;
    r.ip = 0x100;
    r.esp = com_stack_top(*m_, psp);
    m_->wr16(lin(psp, uint16_t(r.esp)), 0);
    m_->run(r);
  } else {
    native_host::get().start(*m_, psp);
  }
  process_end end = dos_->last_end();
  if (!end.ended) throw std::runtime_error("the program stopped without ending through DOS");
  run_result res;
  res.output = dos_->console.substr(out_from);
  res.exit_code = end.code;
  res.resident = end.resident;
  res.kept_paras = end.kept_paras;
  res.psp = psp;
  res.home = end.resident ? psp : 0;
  // A program that ended normally but left INT 2Fh on a multiplex entry of
  // the program in a block outside its own, of no copy alive before, went
  // resident there: it moved itself.
  const uint16_t now_seg = m_->vector_seg(0x2F), now_off = m_->vector_off(0x2F);
  bool entry = false;
  if (cfg_.be == backend::cpu) {
    entry = now_off == sym_offset("int2f_handler");
  } else {
    uint32_t a = lin(now_seg, now_off);
    entry = m_->rd8(a) == 0xCD && m_->rd8(a + 1) == gate_int && m_->gate_name(m_->rd16(a + 2)) == native_entry_name;
  }
  if (!end.resident && end.code == 0 && entry && now_seg != psp && (now_seg != vec_seg || now_off != vec_off) &&
      std::find(alive_before.begin(), alive_before.end(), now_seg) == alive_before.end()) {
    res.resident = res.moved = true;
    res.home = now_seg;
  }
  // One that stayed in its own block runs in the segment its multiplex
  // entry names, a few paragraphs below its PSP: its resident part was
  // moved down over the PSP's tail.
  if (res.resident && !res.moved && entry && now_seg < psp && psp - now_seg < 16) res.home = now_seg;
  if (res.resident) {
    copies_.push_back(res.moved ? res.home : psp);
    homes_.push_back(res.home);
    stack_peak_.push_back(0);
  }
  last_psp_ = psp;
  return res;
}

uint32_t pc::sym_offset(const std::string& name) const {
  if (cfg_.be == backend::native) {
    long off = native_symbol_offset(name);
    if (off < 0) throw std::runtime_error("no native symbol " + name);
    return uint32_t(off);
  }
  // Exact names go first, so an unmangled symbol wins over a C++ function of the same name.
  for (const auto& [n, a] : syms_)
    if (n == name) return a;
  // A C++ function by its plain name: the first symbol that demangles to
  // name(...).
  for (const auto& [n, a] : syms_) {
    int status = 0;
    // "_Z11read_sectorjj" demangles to "read_sector(unsigned int, unsigned int)" and so matches
    // "read_sector". On failure the result is null, so status is tested before a string is made of
    // it. Among overloads the first in the table wins.
    char* d = abi::__cxa_demangle(n.c_str(), nullptr, nullptr, &status);
    bool hit = status == 0 && std::string(d).rfind(name + "(", 0) == 0;
    std::free(d);
    if (hit) return a;
  }
  throw std::runtime_error("no symbol " + name + " in VANTORIX.SYM");
}

uint16_t pc::home(int copy) const {
  return copy < 0 ? (homes_.empty() ? last_psp_ : homes_.back()) : homes_.at(size_t(copy));
}

uint32_t pc::sym(const std::string& name, int copy) const { return lin(home(copy), 0) + sym_offset(name); }

cpu_regs pc::call(uint8_t n, cpu_regs r) {
  // SS = 0 stands for "not given". Only the low half of ESP is then replaced.
  if (r.ss == 0) {
    r.ss = dos_->caller_seg();
    r.esp = (r.esp & 0xFFFF0000u) | dos_->caller_sp();
  }
  std::vector<size_t> live = live_copies();
  m_->call_int(n, r);
  note_stack(live);  // those alive before: a removal frees its block during the call
  return r;
}

cpu_regs pc::int2f(cpu_regs r) { return call(0x2F, r); }

uint32_t pc::call_routine(const std::string& name, std::vector<uint32_t> args) {
  args.resize(3, 0);
  uint16_t psp = home();
  if (cfg_.be == backend::native) {
    uint32_t result = 0;
    in_program([&] {
      if (!native_routine_call(name, args.data(), &result)) throw std::runtime_error("no native routine " + name);
    });
    return result;
  }
  // The routine returns with a near RET, to a trap in the copy's own
  // segment, in the unused part of its PSP (at 5Ch, which the resident part
  // moved down over the PSP's tail leaves free too). The DOS build gives
  // most functions a RET of 16 bits and keeps 32 for some
  // (cmake/dos_calls.py): the trap's offset is pushed as 32 bits with a high
  // word of 0, which either RET takes to the trap.
  const uint16_t block = copies_.empty() ? last_psp_ : copies_.back();
  const uint16_t trap = uint16_t(0x5C + (block - psp) * 16);
  if (std::find(traps_.begin(), traps_.end(), psp) == traps_.end()) {
    m_->place_gate(
        psp, trap, gate_kind::halt,
        [this](cpu_regs&) {
          m_->request_stop();
          return gate_result::ret;
        },
        "routine return");
    traps_.push_back(psp);
  }
  cpu_regs r;
  r.cs = r.ds = r.es = r.ss = psp;
  r.esp = read<uint16_t>("private_sp");
  r.esp -= 4;
  m_->wr32(lin(psp, uint16_t(r.esp)), trap);
  r.eax = args[0], r.edx = args[1], r.ecx = args[2];
  r.ip = uint16_t(sym_offset(name));
  std::vector<size_t> live = live_copies();
  m_->run(r);
  note_stack(live);
  if (r.ip != trap + 4) throw std::runtime_error(name + " did not return to its caller");
  return r.eax;
}

void pc::enter_copy() {
  if (cfg_.be != backend::native) throw std::runtime_error("in_program needs the native backend");
  native_host& h = native_host::get();
  uint16_t psp = copies_.empty() ? last_psp_ : copies_.back();
  // Searched from the newest back, since a PSP value can recur; the machine is compared as well
  // because other pcs share this host.
  for (auto it = h.instances.rbegin(); it != h.instances.rend(); ++it)
    if (it->psp == psp && it->mach == m_.get()) {
      h.enter(&*it);
      return;
    }
  throw std::runtime_error("no native copy to enter");
}

void pc::leave_copy() {
  native_host& h = native_host::get();
  h.leave();
  h.current = nullptr;
}

uint32_t pc::resident_bytes() const {
  if (cfg_.be == backend::native) return uint32_t(0x100 + native_host::get().section_size());
  // The drive table is the last resident object; only the records of the
  // claimed letters stay, and behind them the sector tail of /M and /X when
  // there is one (its block, as the DOS build lays it out, names the XMS
  // index, which lies last).
  uint32_t end = sym_offset("drive_table") + uint32_t(read<uint16_t>("drive_count")) * sizeof(drive_rec);
  uint16_t psp = home();
  // The image drives' device of /I comes first when there is one: its
  // block (its header begins it, and a driver record names that header),
  // its units, their runs' table, its code.
  for (int i = 0; i < max_drivers; ++i) {
    driver_rec d;
    m_->read(sym("driver_table") + uint32_t(i) * sizeof(driver_rec), &d, sizeof d);
    if (d.dev_header.seg != psp || d.dev_header.off != end || d.unit_count == 0) continue;
    uint8_t units = m_->rd8(lin(psp, uint16_t(end + offsetof(image_dev, unit_count))));
    uint32_t runs = 0;
    for (uint8_t u = 0; u < units; ++u)
      runs += m_->rd16(lin(
          psp, uint16_t(end + offsetof(image_dev, units) + u * sizeof(image_unit) + offsetof(image_unit, run_room))));
    end += uint32_t(sizeof(image_dev) + units * sizeof(image_unit) + runs * sizeof(image_run)) +
           (sym_offset("__image_code_end") - sym_offset("__image_code"));
    break;
  }
  if (tail_routed()) {
    uint32_t index = m_->rd32(lin(psp, uint16_t(end + tail_dos_index_at)));
    end = index + uint32_t(m_->rd16(lin(psp, uint16_t(end + tail_dos_slots_at)))) * sizeof(xms_key);
  }
  // Counted from the start of the block.
  return end - uint32_t(copies_.back() - psp) * 16;
}

bool pc::tail_routed() const {
  uint16_t psp = home();
  uint32_t site = sym_offset("sector_fetch_site");
  uint32_t rel = m_->rd32(lin(psp, uint16_t(site + 2)));
  return uint16_t(site + 6 + rel) != uint16_t(sym_offset("read_long"));
}

unsigned pc::stack_used(int copy) const {
  if (cfg_.be != backend::cpu) return 0;
  // The stack grows down, so untouched bytes are counted from its low end: with 1024 bytes, 700 of
  // them still 41h, the use is 324.
  uint32_t at = sym("private_stack", copy);
  unsigned untouched = 0;
  while (untouched < unsigned(private_stack_size) && m_->rd8(at + untouched) == 0x41) ++untouched;
  return unsigned(private_stack_size) - untouched;
}

// A copy's memory block is still its own while the MCB before its PSP names
// it as the owner, or the XMS driver still has the upper block it is in.
bool pc::copy_alive(size_t k) const {
  uint16_t psp = copies_[k];
  if (xms_ && xms_->upper_blocks().count(psp)) return true;
  uint32_t mcb = lin(uint16_t(psp - 1), 0);
  char type = char(m_->rd8(mcb));
  return (type == 'M' || type == 'Z') && m_->rd16(mcb + 1) == psp;
}

std::vector<size_t> pc::live_copies() const {
  std::vector<size_t> v;
  // An empty list makes note_stack() do nothing on the native backend.
  if (cfg_.be != backend::cpu) return v;
  for (size_t k = 0; k < copies_.size(); ++k)
    if (copy_alive(k)) v.push_back(k);
  return v;
}

void pc::note_stack(const std::vector<size_t>& which) {
  for (size_t k : which) stack_peak_[k] = std::max(stack_peak_[k], stack_used(int(k)));
}

}  // namespace rig
