// Contributors: read /work/main/DEVELOPERS.md first; its rules bind all code here.
#include "rig/dos/dos.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace rig {

namespace {

using namespace memmap;

// ---------------------------------------------------------------- layouts
// The records' offsets under the two kernel layouts. 0xFFFF: the layout has
// no such field.
constexpr uint16_t absent = 0xFFFF;
struct sda_entry {
  std::string_view name;
  uint16_t dos3, dos4;
};
constexpr sda_entry sda_fields[] = {
    {"crit_err", 0x00, 0x00},      {"indos", 0x01, 0x01},         {"dta", 0x0C, 0x0C},
    {"psp", 0x10, 0x10},           {"ret_code", 0x14, 0x14},      {"cur_drive", 0x16, 0x16},
    {"fn1", 0x92, 0x9E},           {"fn2", 0x112, 0x11E},         {"search", 0x192, 0x19E},
    {"found", 0x1A7, 0x1B3},       {"fcb_name", 0x218, 0x22B},    {"srch_attr", 0x23A, 0x24D},
    {"open_mode", 0x23B, 0x24E},   {"cur_sft", 0x268, 0x27E},     {"cur_cds", 0x26C, 0x282},
    {"file_offset", 0x292, 0x2AE}, {"ext_action", absent, 0x2DD}, {"ext_attr", absent, 0x2DF},
    {"ext_mode", absent, 0x2E1},
};
// 5D06h: CX = the whole area, DX = the part swapped always.
constexpr uint16_t sda_size3 = 0x0300, sda_always3 = 0x0018;
constexpr uint16_t sda_size4 = 0x0800, sda_always4 = 0x001A;

// List of Lists
constexpr uint16_t lol_first_mcb = 0xFFFE;  // LoL - 2
constexpr uint16_t lol_dpb = 0x00, lol_sft = 0x04, lol_clock = 0x08, lol_con = 0x0C, lol_max_sector = 0x10,
                   lol_buffers = 0x12, lol_cds = 0x16, lol_fcbs = 0x1A, lol_blockdevs = 0x20, lol_lastdrive = 0x21,
                   lol_nul = 0x22;

// CDS entry
constexpr uint16_t cds_flags = 0x43, cds_dpb = 0x45, cds_cluster = 0x49, cds_backslash = 0x4F;

// SFT: table header, then entries
constexpr uint16_t sft_hdr_size = 6;
constexpr uint16_t sft_ref = 0x00, sft_mode = 0x02, sft_attr = 0x04, sft_devinfo = 0x05, sft_devptr = 0x07,
                   sft_name = 0x20, sft_owner = 0x31;
constexpr uint32_t sft_space = uint32_t(dos_scratch_seg - sft_seg) * 16;

// Device header
constexpr uint16_t dev_next = 0x00, dev_attr = 0x04, dev_strat = 0x06, dev_intr = 0x08, dev_name = 0x0A;
constexpr uint16_t attr_char = 0x8000, attr_ioctl = 0x4000, attr_openclose = 0x0800;

// PSP
constexpr uint16_t psp_top = 0x02, psp_int22 = 0x0A, psp_parent = 0x16, psp_jft = 0x18, psp_env = 0x2C,
                   psp_jft_size = 0x32, psp_jft_ptr = 0x34, psp_prev = 0x38, psp_version = 0x40, psp_call = 0x50,
                   psp_fcb1 = 0x5C, psp_fcb2 = 0x6C, psp_tail = 0x80;
constexpr uint16_t jft_default = 20;

// Where DOS keeps its gates and devices.
constexpr uint16_t off_iret = 0x00, off_int21 = 0x08, off_int20 = 0x10, off_int2f = 0x18, off_trap = 0x20;
constexpr uint16_t off_con = 0x40, off_con_strat = 0x58, off_con_intr = 0x60;
constexpr uint16_t off_nul_strat = 0x0100, off_nul_intr = 0x0108;  // in dos_data_seg, beside the NUL header
// DOS's own stack for calls into device drivers: the top of its data
// segment, below the CDS array.
constexpr uint16_t dos_stack_top = uint16_t((cds_seg - dos_data_seg) * 16 - 2);

// The shell and its environment.
constexpr uint16_t shell_paras = 0x1000;  // 64 KiB
constexpr const char* shell_env_vars[] = {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\DOS", "PROMPT=$P$G"};

constexpr uint16_t st_done = 0x0100, st_error = 0x8000, st_unknown_cmd = 0x8103;

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

// The 8-byte blank-padded form of a device name.
std::string pad8(const std::string& s) {
  std::string r = upper(s.substr(0, 8));
  r.resize(8, ' ');
  return r;
}

// The device part of a name as DOS reads it: after any drive and directory,
// without extension or trailing colon, cut to 8 characters.
std::string device_part(const std::string& path) {
  std::string s = path;
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  size_t slash = s.find_last_of("\\/");
  if (slash != std::string::npos) s.erase(0, slash + 1);
  size_t dot = s.find('.');
  if (dot != std::string::npos) s.erase(dot);
  while (!s.empty() && s.back() == ':') s.pop_back();
  return s;
}

std::string hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// DOS error codes
constexpr uint8_t e_function = 1, e_file = 2, e_path = 3, e_handles = 4, e_handle = 6, e_memory = 8, e_block = 9,
                  e_access = 12;

}  // namespace

// ---------------------------------------------------------------- set-up

dos::dos(machine& m, dos_config cfg) : m_(m), cfg_(cfg) {
  char ld = char(std::toupper(uint8_t(cfg_.lastdrive)));
  if (ld < 'A' || ld > 'Z') throw std::invalid_argument("LASTDRIVE must be a letter");
  cfg_.lastdrive = std::max(ld, 'C');
  int fit = int((sft_space - sft_hdr_size) / sft_entry_size());
  if (cfg_.files < 1) cfg_.files = 1;
  if (cfg_.files > fit) cfg_.files = uint8_t(fit);

  // Every vector on a plain IRET until someone takes it.
  m_.place_gate(
      dos_code_seg, off_iret, gate_kind::iret, [](cpu_regs&) { return gate_result::ret; }, "DOS default IRET");
  for (int n = 0; n < 256; ++n) m_.set_vector(uint8_t(n), dos_code_seg, off_iret);
  m_.place_gate(
      dos_code_seg, off_int21, gate_kind::iret, [this](cpu_regs& r) { return int21(r); }, "DOS INT 21h");
  m_.place_gate(
      dos_code_seg, off_int20, gate_kind::iret,
      [this](cpu_regs&) {
        end_process(0, false, 0);
        return gate_result::ret;
      },
      "DOS INT 20h");
  m_.place_gate(
      dos_code_seg, off_int2f, gate_kind::iret, [this](cpu_regs& r) { return int2f(r); }, "DOS INT 2Fh end of chain");
  int2f_off_ = off_int2f;
  m_.set_vector(0x21, dos_code_seg, off_int21);
  m_.set_vector(0x20, dos_code_seg, off_int20);
  m_.set_vector(0x2F, dos_code_seg, off_int2f);
  m_.set_trap(dos_code_seg, off_trap);

  build_records();
  build_arena();
  m_.allow_writes(cds(0), cds(lastdrive()), "CDS");
  m_.allow_writes(sda(), sda() + sda_size(), "SDA");
  m_.allow_writes(lin(sft_seg, 0), sft(sft_count()), "SFT");
  sync_guard();
}

void dos::build_records() {
  const uint32_t L = lol();
  // Devices: NUL heads the chain inside the List of Lists, CON follows.
  char_device& con = place_device(dos_code_seg, off_con, off_con_strat, off_con_intr, "CON", 0x8013);
  con_seg_ = con.seg, con_off_ = con.off;
  place_device(dos_data_seg, uint16_t(lol_off + lol_nul), off_nul_strat, off_nul_intr, "NUL", 0x8004);
  m_.wr16(L + lol_nul + dev_next, con_off_);
  m_.wr16(L + lol_nul + dev_next + 2, con_seg_);

  m_.wr16(L + lol_first_mcb, arena_seg);
  m_.wr32(L + lol_dpb, 0xFFFFFFFF);
  m_.wr16(L + lol_sft, 0), m_.wr16(L + lol_sft + 2, sft_seg);
  m_.wr16(L + lol_clock, 0xFFFF), m_.wr16(L + lol_clock + 2, 0xFFFF);
  m_.wr16(L + lol_con, con_off_), m_.wr16(L + lol_con + 2, con_seg_);
  m_.wr16(L + lol_max_sector, 512);
  m_.wr32(L + lol_buffers, 0xFFFFFFFF);
  m_.wr16(L + lol_cds, 0), m_.wr16(L + lol_cds + 2, cds_seg);
  m_.wr32(L + lol_fcbs, 0xFFFFFFFF);
  m_.wr8(L + lol_blockdevs, 3);  // A:, B:, C:
  m_.wr8(L + lol_lastdrive, uint8_t(lastdrive()));

  // CDS: "X:\" everywhere; the three drives that exist are physical.
  for (int d = 0; d < lastdrive(); ++d) {
    uint32_t e = cds(d);
    for (int i = 0; i < cds_size(); ++i) m_.wr8(e + i, 0);
    m_.wr8(e, uint8_t('A' + d)), m_.wr8(e + 1, ':'), m_.wr8(e + 2, '\\');
    m_.wr16(e + cds_flags, d < 3 ? 0x4000 : 0);
    m_.wr32(e + cds_dpb, 0);
    m_.wr16(e + cds_cluster, 0xFFFF);
    m_.wr16(e + cds_backslash, 2);
  }

  // SFT: one table; entry 0 is CON, open for the shell's handles 0 to 2.
  const uint32_t T = lin(sft_seg, 0);
  for (uint32_t i = 0; i < sft_space; ++i) m_.wr8(T + i, 0);
  m_.wr32(T, 0xFFFFFFFF);
  m_.wr16(T + 4, cfg_.files);
  uint32_t s0 = sft(0);
  m_.wr16(s0 + sft_ref, 3);
  m_.wr16(s0 + sft_mode, 2);
  m_.wr16(s0 + sft_devinfo, 0x00D3);
  m_.wr16(s0 + sft_devptr, con_off_), m_.wr16(s0 + sft_devptr + 2, con_seg_);
  m_.write(s0 + sft_name, "CON        ", 11);

  // SDA
  for (uint32_t i = 0; i < sda_size(); ++i) m_.wr8(sda() + i, 0);
  m_.wr8(sda_field("cur_drive"), 2);  // C:
}

void dos::build_arena() {
  // One free block from the first MCB to the top of conventional memory.
  m_.wr8(lin(arena_seg, 0), 'Z');
  m_.wr16(lin(arena_seg, 1), 0);
  m_.wr16(lin(arena_seg, 3), uint16_t(arena_end_seg - arena_seg - 1));
  for (int i = 5; i < 16; ++i) m_.wr8(lin(arena_seg, uint16_t(i)), 0);

  // The shell: its PSP block first, then its environment.
  shell_psp_ = alloc(shell_paras, 0);
  std::string env;
  for (const char* v : shell_env_vars) env += std::string(v) + '\0';
  env += '\0';
  env += std::string("\0\0", 2);  // no program name follows
  uint16_t env_seg = alloc(uint16_t((env.size() + 15) / 16), shell_psp_);
  if (!shell_psp_ || !env_seg) throw std::logic_error("the arena cannot hold the shell");
  m_.write(lin(env_seg, 0), env.data(), env.size());
  m_.wr16(lin(uint16_t(shell_psp_ - 1), 1), shell_psp_);
  set_mcb_name(shell_psp_, "COMMAND");
  for (int i = 0; i < 0x100; ++i) m_.wr8(lin(shell_psp_, uint16_t(i)), 0);
  write_psp(shell_psp_, shell_psp_, env_seg, "");
  set_current_psp(shell_psp_);
}

char_device& dos::place_device(uint16_t seg, uint16_t off, uint16_t strat, uint16_t intr, const std::string& name,
                               uint16_t attribute) {
  char_device& d = devices_.emplace_back();
  d.seg = seg, d.off = off, d.name = pad8(name), d.attribute = attribute;
  uint32_t h = lin(seg, off);
  m_.wr32(h + dev_next, 0xFFFFFFFF);
  m_.wr16(h + dev_attr, attribute);
  m_.wr16(h + dev_strat, strat);
  m_.wr16(h + dev_intr, intr);
  m_.write(h + dev_name, d.name.data(), 8);
  char_device* p = &d;
  m_.place_gate(
      seg, strat, gate_kind::retf,
      [p](cpu_regs& r) {
        p->request = lin(r.es, r.bx());
        return gate_result::ret;
      },
      "strategy of " + name);
  m_.place_gate(
      seg, intr, gate_kind::retf,
      [p, this](cpu_regs&) {
        uint8_t cmd = m_.rd8(p->request + 2);
        p->commands.push_back(cmd);
        uint16_t st = p->answer ? p->answer(m_, p->request) : (cmd == 0x0D || cmd == 0x0E) ? st_done : st_unknown_cmd;
        m_.wr16(p->request + 3, st);
        return gate_result::ret;
      },
      "interrupt of " + name);
  return d;
}

// ---------------------------------------------------------------- records

uint16_t dos::sda_size() const { return dos4_layout() ? sda_size4 : sda_size3; }

std::optional<uint16_t> dos::sda_offset(std::string_view name) const {
  for (const auto& f : sda_fields)
    if (f.name == name) {
      uint16_t o = dos4_layout() ? f.dos4 : f.dos3;
      if (o == absent) return std::nullopt;
      return o;
    }
  return std::nullopt;
}

uint32_t dos::sda_field(const char* name) const {
  auto o = sda_offset(name);
  if (!o) throw std::out_of_range(std::string("no SDA field ") + name + " in this DOS layout");
  return sda() + *o;
}

uint32_t dos::cds(int drive) const { return lin(cds_seg, 0) + uint32_t(drive) * cds_size(); }
int dos::lastdrive() const { return cfg_.lastdrive - 'A' + 1; }
uint32_t dos::sft(int index) const { return lin(sft_seg, sft_hdr_size) + uint32_t(index) * sft_entry_size(); }
int dos::sft_count() const { return cfg_.files; }

std::vector<uint8_t> dos::snapshot_cds() const {
  std::vector<uint8_t> v(size_t(lastdrive()) * cds_size());
  m_.read(cds(0), v.data(), v.size());
  return v;
}

std::vector<uint8_t> dos::snapshot_sft() const {
  std::vector<uint8_t> v(sft(sft_count()) - lin(sft_seg, 0));
  m_.read(lin(sft_seg, 0), v.data(), v.size());
  return v;
}

std::vector<uint8_t> dos::snapshot_ivt() const {
  std::vector<uint8_t> v(1024);
  m_.read(0, v.data(), v.size());
  return v;
}

// ---------------------------------------------------------------- devices

void dos::add_device(uint16_t seg, uint16_t off) {
  uint32_t nul = lol() + lol_nul;
  uint32_t h = lin(seg, off);
  m_.wr16(h + dev_next, m_.rd16(nul + dev_next));
  m_.wr16(h + dev_next + 2, m_.rd16(nul + dev_next + 2));
  m_.wr16(nul + dev_next, off);
  m_.wr16(nul + dev_next + 2, seg);
}

bool dos::device_far(const std::string& name8, uint16_t* seg, uint16_t* off) const {
  uint16_t s = dos_data_seg, o = uint16_t(lol_off + lol_nul);
  for (int n = 0; n < 256 && o != 0xFFFF; ++n) {  // a broken chain cannot hang the search
    uint32_t h = lin(s, o);
    if (m_.rd16(h + dev_attr) & attr_char) {
      std::string nm(8, ' ');
      m_.read(h + dev_name, nm.data(), 8);
      if (upper(nm) == name8) {
        *seg = s, *off = o;
        return true;
      }
    }
    o = m_.rd16(h + dev_next);
    s = m_.rd16(h + dev_next + 2);
  }
  return false;
}

uint32_t dos::find_device(const std::string& name) const {
  uint16_t s, o;
  return device_far(pad8(name), &s, &o) ? lin(s, o) : 0;
}

uint16_t dos::alloc_driver_space(uint16_t paras) {
  if (paras > driver_end_seg - next_driver_seg_) throw std::runtime_error("driver space is used up");
  uint16_t s = next_driver_seg_;
  next_driver_seg_ = uint16_t(next_driver_seg_ + paras);
  return s;
}

char_device& dos::add_char_device(const std::string& name, uint16_t attribute) {
  uint16_t seg = alloc_driver_space(2);
  char_device& d = place_device(seg, 0, 0x16, 0x1B, name, uint16_t(attribute | attr_char));
  add_device(seg, 0);
  return d;
}

void dos::add_local_file(const std::string& name) { local_files_.push_back(upper(name)); }

// Sends a request to a device the way DOS does: strategy with ES:BX = the
// request header in DOS's scratch area, then interrupt, on DOS's own stack.
void dos::device_request(uint16_t seg, uint16_t off, uint8_t length, uint8_t command, uint32_t transfer,
                         uint16_t count) {
  uint32_t q = lin(dos_scratch_seg, 0);
  for (int i = 0; i < 32; ++i) m_.wr8(q + i, 0);
  m_.wr8(q + 0, length);
  m_.wr8(q + 2, command);
  if (length > 13) {
    m_.wr16(q + 0x0E, uint16_t(transfer & 0xFFFF)), m_.wr16(q + 0x10, uint16_t(transfer >> 16));
    m_.wr16(q + 0x12, count);
  }
  uint32_t h = lin(seg, off);
  for (uint16_t entry : {m_.rd16(h + dev_strat), m_.rd16(h + dev_intr)}) {
    cpu_regs c;
    c.ss = dos_data_seg;
    c.esp = dos_stack_top;
    c.es = dos_scratch_seg;
    c.ebx = 0;
    c.ds = dos_data_seg;
    m_.call_far(seg, entry, c);
  }
}

// ---------------------------------------------------------------- arena

std::vector<mcb_info> dos::arena() const {
  std::vector<mcb_info> v;
  uint16_t s = arena_seg;
  while (s < arena_end_seg) {
    uint32_t a = lin(s, 0);
    char t = char(m_.rd8(a));
    if (t != 'M' && t != 'Z') break;  // a broken chain ends the walk
    mcb_info i{s, t, m_.rd16(a + 1), m_.rd16(a + 3), ""};
    if (dos4_layout())
      for (int k = 0; k < 8 && m_.rd8(a + 8 + k); ++k) i.name += char(m_.rd8(a + 8 + k));
    v.push_back(i);
    if (t == 'Z' || uint32_t(s) + 1 + i.paras > 0xFFFF) break;
    s = uint16_t(s + 1 + i.paras);
  }
  return v;
}

std::optional<mcb_info> dos::block_mcb(uint16_t block_seg) const {
  for (const auto& b : arena())
    if (uint16_t(b.seg + 1) == block_seg) return b;
  return std::nullopt;
}

void dos::coalesce() {
  for (;;) {
    auto a = arena();
    bool merged = false;
    for (size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i].owner == 0 && a[i + 1].owner == 0) {
        uint32_t m = lin(a[i].seg, 0);
        m_.wr8(m, uint8_t(a[i + 1].type));
        m_.wr16(m + 3, uint16_t(a[i].paras + 1 + a[i + 1].paras));
        merged = true;
        break;
      }
    if (!merged) return;
  }
}

uint16_t dos::alloc(uint16_t paras, uint16_t owner) {
  for (const auto& b : arena()) {
    if (b.owner != 0 || b.paras < paras) continue;
    drop_retiring();
    uint32_t m = lin(b.seg, 0);
    if (b.paras > paras) {  // split: the rest stays free behind a new MCB
      uint32_t n = lin(uint16_t(b.seg + 1 + paras), 0);
      m_.wr8(n, uint8_t(b.type));
      m_.wr16(n + 1, 0);
      m_.wr16(n + 3, uint16_t(b.paras - paras - 1));
      for (int k = 5; k < 16; ++k) m_.wr8(n + k, 0);
      m_.wr8(m, 'M');
      m_.wr16(m + 3, paras);
    }
    m_.wr16(m + 1, owner ? owner : uint16_t(b.seg + 1));
    for (int k = 8; k < 16; ++k) m_.wr8(m + k, 0);
    sync_guard();
    return uint16_t(b.seg + 1);
  }
  return 0;
}

uint16_t dos::largest_free() const {
  uint16_t best = 0;
  for (const auto& b : arena())
    if (b.owner == 0) best = std::max(best, b.paras);
  return best;
}

bool dos::free_block(uint16_t block_seg) {
  auto b = block_mcb(block_seg);
  if (!b || b->owner == 0) return false;
  m_.wr16(lin(b->seg, 1), 0);
  coalesce();
  sync_guard();
  return true;
}

uint8_t dos::resize_block(uint16_t block_seg, uint16_t paras, uint16_t* max_out) {
  auto b = block_mcb(block_seg);
  if (!b || b->owner == 0) {
    if (max_out) *max_out = 0;
    return e_block;
  }
  uint32_t m = lin(b->seg, 0);
  uint32_t avail = b->paras;
  std::optional<mcb_info> next;
  if (b->type == 'M') {
    next = block_mcb(uint16_t(b->seg + 1 + b->paras + 1));
    if (next && next->owner == 0) avail += 1u + next->paras;
  }
  if (paras > avail) {
    if (max_out) *max_out = uint16_t(avail);
    return e_memory;
  }
  if (paras > b->paras) {  // take in the free block behind
    drop_retiring();
    m_.wr8(m, uint8_t(next->type));
    m_.wr16(m + 3, uint16_t(avail));
    b->paras = uint16_t(avail);
    b->type = next->type;
  }
  if (paras < b->paras) {  // give the rest back behind a new MCB
    uint32_t n = lin(uint16_t(block_seg + paras), 0);
    m_.wr8(n, uint8_t(b->type));
    m_.wr16(n + 1, 0);
    m_.wr16(n + 3, uint16_t(b->paras - paras - 1));
    for (int k = 5; k < 16; ++k) m_.wr8(n + k, 0);
    m_.wr8(m, 'M');
    m_.wr16(m + 3, paras);
    coalesce();
  }
  sync_guard();
  return 0;
}

bool dos::resize(uint16_t block_seg, uint16_t paras, uint16_t* max_out) {
  return resize_block(block_seg, paras, max_out) == 0;
}

void dos::set_mcb_name(uint16_t block_seg, const std::string& name) {
  if (!dos4_layout()) return;
  uint32_t m = lin(uint16_t(block_seg - 1), 0);
  for (int k = 0; k < 8; ++k) m_.wr8(m + 8 + k, k < int(name.size()) ? uint8_t(name[size_t(k)]) : 0);
}

std::string dos::block_range_name(uint16_t block_seg) { return "block " + hex4(block_seg); }
std::string dos::retiring_range_name(uint16_t psp) { return "freed by its own code " + hex4(psp); }

void dos::drop_retiring() {
  for (const auto& n : retiring_) m_.forbid_writes(n);
  retiring_.clear();
}

std::string dos::process_range_name(uint16_t psp) { return "running process " + hex4(psp); }

// Guest code may write the blocks that processes own, and only those: the
// ranges follow the arena after every change.
void dos::sync_guard() {
  for (const auto& n : guarded_blocks_) m_.forbid_writes(n);
  guarded_blocks_.clear();
  for (const auto& b : arena()) {
    if (b.owner == 0 || b.owner == 8) continue;
    uint32_t begin = lin(uint16_t(b.seg + 1), 0);
    std::string name = block_range_name(uint16_t(b.seg + 1));
    m_.allow_writes(begin, begin + uint32_t(b.paras) * 16, name);
    guarded_blocks_.push_back(name);
  }
}

// ---------------------------------------------------------------- processes

uint16_t dos::current_psp() const { return m_.rd16(sda() + 0x10); }
void dos::set_current_psp(uint16_t psp) { m_.wr16(sda() + 0x10, psp); }

void dos::write_psp(uint16_t psp, uint16_t parent, uint16_t env, const std::string& tail) {
  uint32_t p = lin(psp, 0);
  auto b = block_mcb(psp);
  m_.wr8(p + 0, 0xCD), m_.wr8(p + 1, 0x20);
  m_.wr16(p + psp_top, uint16_t(psp + (b ? b->paras : 0)));
  for (int v = 0; v < 3; ++v) {  // INT 22h, 23h, 24h as they were, restored at the end
    m_.wr16(p + psp_int22 + 4 * v, m_.vector_off(uint8_t(0x22 + v)));
    m_.wr16(p + psp_int22 + 4 * v + 2, m_.vector_seg(uint8_t(0x22 + v)));
  }
  m_.wr16(p + psp_parent, parent);
  for (int h = 0; h < jft_default; ++h) m_.wr8(p + psp_jft + h, h < 3 ? 0 : 0xFF);
  m_.wr16(p + psp_env, env);
  m_.wr16(p + psp_jft_size, jft_default);
  m_.wr16(p + psp_jft_ptr, psp_jft), m_.wr16(p + psp_jft_ptr + 2, psp);
  m_.wr32(p + psp_prev, 0xFFFFFFFF);
  if (cfg_.major >= 5) m_.wr8(p + psp_version, cfg_.major), m_.wr8(p + psp_version + 1, cfg_.minor);
  m_.wr8(p + psp_call, 0xCD), m_.wr8(p + psp_call + 1, 0x21), m_.wr8(p + psp_call + 2, 0xCB);
  for (uint16_t f : {psp_fcb1, psp_fcb2}) {
    m_.wr8(p + f, 0);
    for (int k = 1; k < 12; ++k) m_.wr8(p + f + k, ' ');
  }
  std::string t = tail.substr(0, 126);
  m_.wr8(p + psp_tail, uint8_t(t.size()));
  m_.write(p + psp_tail + 1, t.data(), t.size());
  m_.wr8(p + psp_tail + 1 + uint32_t(t.size()), '\r');
}

uint16_t dos::create_process(const std::string& program_path, const std::string& tail) {
  const uint16_t parent = current_psp();
  // The environment: a copy of the parent's variables, then the word 1 and
  // the program's name.
  std::string env;
  uint32_t pe = lin(m_.rd16(lin(parent, psp_env)), 0);
  for (uint32_t i = 0; i < 0x8000; ++i) {
    if (m_.rd8(pe + i) == 0 && (i == 0 || m_.rd8(pe + i - 1) == 0)) break;
    env += char(m_.rd8(pe + i));
  }
  env += '\0';
  env += std::string("\x01\x00", 2);
  env += upper(program_path) + '\0';
  uint16_t env_seg = alloc(uint16_t((env.size() + 15) / 16), parent);
  if (!env_seg) return 0;
  uint16_t paras = largest_free();
  if (paras < 0x11) {  // not even a PSP and a few bytes
    free_block(env_seg);
    return 0;
  }
  uint16_t psp = alloc(paras, 0);
  m_.write(lin(env_seg, 0), env.data(), env.size());
  m_.wr16(lin(uint16_t(env_seg - 1), 1), psp);
  for (uint32_t i = 0; i < 0x100; ++i) m_.wr8(lin(psp, 0) + i, 0);
  write_psp(psp, parent, env_seg, tail);

  // The name in the MCB: the file name without its extension.
  std::string base = upper(program_path);
  size_t slash = base.find_last_of("\\/:");
  if (slash != std::string::npos) base.erase(0, slash + 1);
  if (size_t dot = base.find('.'); dot != std::string::npos) base.erase(dot);
  set_mcb_name(psp, base);

  // Handles 0 to 2 are inherited: each adds a reference to its SFT entry.
  jft_ref pj = jft(parent);
  for (uint16_t h = 0; h < 3 && h < pj.size; ++h) {
    uint8_t idx = m_.rd8(pj.at + h);
    m_.wr8(lin(psp, psp_jft) + h, idx);
    if (idx < sft_count()) m_.wr16(sft(idx) + sft_ref, uint16_t(m_.rd16(sft(idx) + sft_ref) + 1));
  }
  set_current_psp(psp);
  m_.wr16(sda_field("dta"), 0x80), m_.wr16(sda_field("dta") + 2, psp);
  sync_guard();
  // While it runs, a .COM program keeps using its 64 KiB segment (code, data,
  // stack), also after it has shrunk its block to go resident, as on DOS.
  uint32_t begin = lin(psp, 0);
  m_.allow_writes(begin, std::min(begin + 0x10000, begin + uint32_t(paras) * 16), process_range_name(psp));
  return psp;
}

dos::jft_ref dos::jft(uint16_t psp) const {
  uint32_t p = lin(psp, 0);
  return jft_ref{m_.rd_far(p + psp_jft_ptr), m_.rd16(p + psp_jft_size)};
}

void dos::end_process(uint8_t code, bool resident, uint16_t keep_paras) {
  const uint16_t psp = current_psp();
  end_ = process_end{true, code, resident, keep_paras, psp};
  m_.wr16(sda_field("ret_code"), uint16_t(code | (resident ? 0x0300 : 0)));
  if (psp != shell_psp_) {
    uint32_t p = lin(psp, 0);
    uint16_t parent = m_.rd16(p + psp_parent);
    if (resident) {
      resize_block(psp, std::max<uint16_t>(keep_paras, 6), nullptr);  // too large: the block stays as it is
    } else {
      jft_ref j = jft(psp);
      for (uint16_t h = 0; h < j.size; ++h) close_handle(psp, h);
      for (const auto& b : arena())
        if (b.owner == psp) m_.wr16(lin(b.seg, 1), 0);
      coalesce();
    }
    for (int v = 0; v < 3; ++v)
      m_.set_vector(uint8_t(0x22 + v), m_.rd16(p + psp_int22 + 4 * v + 2), m_.rd16(p + psp_int22 + 4 * v));
    m_.forbid_writes(process_range_name(psp));
    set_current_psp(parent);
    m_.wr16(sda_field("dta"), 0x80), m_.wr16(sda_field("dta") + 2, parent);
    sync_guard();
  }
  m_.request_stop();
}

// ---------------------------------------------------------------- INT 21h

gate_result dos::int21(cpu_regs& r) {
  int21_log.push_back({r.ax(), r.bx(), r.cx(), r.dx()});
  const uint32_t indos = sda() + 1;
  m_.wr8(indos, uint8_t(m_.rd8(indos) + 1));
  struct leave {
    machine& m;
    uint32_t at;
    ~leave() { m.wr8(at, uint8_t(m.rd8(at) - 1)); }
  } guard{m_, indos};

  auto fail = [&](uint8_t e) {
    r.set_ax(e);
    m_.set_frame_cf(r, true);
  };
  auto ok = [&] { m_.set_frame_cf(r, false); };

  switch (r.ah()) {
    case 0x00:
      end_process(0, false, 0);
      break;
    case 0x09: {  // display string up to '$'
      for (uint32_t i = 0; i < 0x10000; ++i) {
        char c = char(m_.rd8(lin(r.ds, uint16_t(r.dx() + i))));
        if (c == '$') break;
        console += c;
      }
      r.set_al('$');
      break;
    }
    case 0x25:
      m_.set_vector(r.al(), r.ds, r.dx());
      break;
    case 0x30:
      r.set_al(cfg_.major), r.set_ah(cfg_.minor);
      r.set_bx(cfg_.major >= 5 ? (cfg_.flavour == kernel_flavour::freedos ? 0xFD00 : 0xFF00) : 0);
      r.set_cx(0);
      break;
    case 0x31:
      end_process(r.al(), true, r.dx());
      break;
    case 0x35:
      r.es = m_.vector_seg(r.al());
      r.set_bx(m_.vector_off(r.al()));
      break;
    case 0x3D:
      open(r);
      break;
    case 0x3E:
      close(r);
      break;
    case 0x44:
      ioctl(r);
      break;
    case 0x48: {
      uint16_t s = alloc(r.bx(), current_psp());
      if (s) {
        r.set_ax(s);
        ok();
      } else {
        r.set_bx(largest_free());
        fail(e_memory);
      }
      break;
    }
    case 0x49: {
      auto b = block_mcb(r.es);
      if (!free_block(r.es)) {
        fail(e_block);
        break;
      }
      if (r.es == current_psp()) {
        // A resident program that removes itself frees its own PSP block and
        // goes on running from it until its interrupt return, as DOS allows.
        // The memory stays writable until DOS gives it out again.
        uint32_t begin = lin(r.es, 0);
        std::string name = retiring_range_name(r.es);
        m_.forbid_writes(name);
        m_.allow_writes(begin, begin + uint32_t(b->paras) * 16, name);
        retiring_.push_back(name);
      }
      ok();
      break;
    }
    case 0x4A: {
      uint16_t max = 0;
      uint8_t e = resize_block(r.es, r.bx(), &max);
      if (e == 0) {
        ok();
      } else {
        if (e == e_memory) r.set_bx(max);
        fail(e);
      }
      break;
    }
    case 0x4C:
      end_process(r.al(), false, 0);
      break;
    case 0x52:
      r.es = dos_data_seg;
      r.set_bx(lol_off);
      break;
    case 0x5D:
      if (r.al() == 0x06) {
        r.ds = dos_data_seg;
        r.set_si(sda_off);
        r.set_cx(sda_size());
        r.set_dx(dos4_layout() ? sda_always4 : sda_always3);
        ok();
      } else {
        fail(e_function);
      }
      break;
    default:  // not provided: AL = 0, as DOS answers
      r.set_al(0);
      break;
  }
  return gate_result::ret;
}

void dos::open(cpu_regs& r) {
  auto fail = [&](uint8_t e) {
    r.set_ax(e);
    m_.set_frame_cf(r, true);
  };
  // Access 0 to 2, bit 3 reserved, sharing mode 0 to 4; bit 7 (no
  // inheritance) is free.
  if ((r.al() & 7) > 2 || (r.al() & 0x08) || ((r.al() >> 4) & 7) > 4) return fail(e_access);
  std::string path;
  for (uint16_t i = 0;; ++i) {
    if (i >= 128) return fail(e_path);  // no terminator within a path's length
    char c = char(m_.rd8(lin(r.ds, uint16_t(r.dx() + i))));
    if (!c) break;
    path += c;
  }
  const uint16_t psp = current_psp();
  jft_ref j = jft(psp);
  int handle = -1;
  for (uint16_t h = 0; h < j.size && handle < 0; ++h)
    if (m_.rd8(j.at + h) == 0xFF) handle = h;
  int slot = -1;
  for (int i = 0; i < sft_count() && slot < 0; ++i)
    if (m_.rd16(sft(i) + sft_ref) == 0) slot = i;
  if (handle < 0 || slot < 0) return fail(e_handles);

  uint16_t dseg = 0, doff = 0;
  std::string dev = device_part(path);
  bool is_dev = !dev.empty() && device_far(pad8(dev), &dseg, &doff);
  bool is_file = !is_dev && std::find(local_files_.begin(), local_files_.end(), upper(path)) != local_files_.end();
  if (!is_dev && !is_file) return fail(e_file);

  uint32_t e = sft(slot);
  for (int i = 0; i < sft_entry_size(); ++i) m_.wr8(e + i, 0);
  m_.wr16(e + sft_ref, 1);
  m_.wr16(e + sft_mode, r.al());
  m_.wr16(e + sft_owner, psp);
  if (is_dev) {
    uint16_t attr = m_.rd16(lin(dseg, doff) + dev_attr);
    m_.wr16(e + sft_devinfo, uint16_t(0x00C0 | (attr & 0x001F) | (attr & 0x6800)));
    m_.wr16(e + sft_devptr, doff), m_.wr16(e + sft_devptr + 2, dseg);
    m_.write(e + sft_name, (pad8(dev) + "   ").data(), 11);
  } else {
    m_.wr16(e + sft_devinfo, 0x0040 | 2);  // C:, not written since opened
    std::string base = device_part(path), ext;
    std::string up = upper(path);
    size_t slash = up.find_last_of("\\/:");
    std::string last = slash == std::string::npos ? up : up.substr(slash + 1);
    if (size_t dot = last.find('.'); dot != std::string::npos) ext = last.substr(dot + 1, 3);
    ext.resize(3, ' ');
    m_.write(e + sft_name, (pad8(base) + ext).data(), 11);
  }
  m_.wr8(j.at + uint32_t(handle), uint8_t(slot));
  m_.wr8(sda_field("open_mode"), r.al());
  m_.wr16(sda_field("cur_sft"), uint16_t(e & 0xF)), m_.wr16(sda_field("cur_sft") + 2, uint16_t(e >> 4));
  if (is_dev && (m_.rd16(lin(dseg, doff) + dev_attr) & attr_openclose)) device_request(dseg, doff, 13, 0x0D, 0, 0);
  r.set_ax(uint16_t(handle));
  m_.set_frame_cf(r, false);
}

uint8_t dos::close_handle(uint16_t psp, uint16_t handle) {
  jft_ref j = jft(psp);
  if (handle >= j.size) return e_handle;
  uint8_t idx = m_.rd8(j.at + handle);
  if (idx == 0xFF || idx >= sft_count()) return e_handle;
  m_.wr8(j.at + handle, 0xFF);
  uint32_t e = sft(idx);
  uint16_t ref = m_.rd16(e + sft_ref);
  if (ref) m_.wr16(e + sft_ref, uint16_t(ref - 1));
  m_.wr16(sda_field("cur_sft"), uint16_t(e & 0xF)), m_.wr16(sda_field("cur_sft") + 2, uint16_t(e >> 4));
  if (m_.rd16(e + sft_devinfo) & 0x80) {
    uint16_t doff = m_.rd16(e + sft_devptr), dseg = m_.rd16(e + sft_devptr + 2);
    if (m_.rd16(lin(dseg, doff) + dev_attr) & attr_openclose) device_request(dseg, doff, 13, 0x0E, 0, 0);
  }
  return 0;
}

void dos::close(cpu_regs& r) {
  uint8_t e = close_handle(current_psp(), r.bx());
  if (e) {
    r.set_ax(e);
    m_.set_frame_cf(r, true);
  } else {
    m_.set_frame_cf(r, false);
  }
}

void dos::ioctl(cpu_regs& r) {
  auto fail = [&](uint8_t e) {
    r.set_ax(e);
    m_.set_frame_cf(r, true);
  };
  if (r.al() != 0x00 && r.al() != 0x02) return fail(e_function);
  jft_ref j = jft(current_psp());
  if (r.bx() >= j.size) return fail(e_handle);
  uint8_t idx = m_.rd8(j.at + r.bx());
  if (idx == 0xFF || idx >= sft_count()) return fail(e_handle);
  uint32_t e = sft(idx);
  uint16_t info = m_.rd16(e + sft_devinfo);
  if (r.al() == 0x00) {
    r.set_dx(info);
    m_.set_frame_cf(r, false);
    return;
  }
  if (!(info & 0x80)) return fail(e_function);
  uint16_t doff = m_.rd16(e + sft_devptr), dseg = m_.rd16(e + sft_devptr + 2);
  if (!(m_.rd16(lin(dseg, doff) + dev_attr) & attr_ioctl)) return fail(e_function);
  device_request(dseg, doff, 22, 0x03, uint32_t(r.ds) << 16 | r.dx(), r.cx());
  uint32_t q = lin(dos_scratch_seg, 0);
  uint16_t st = m_.rd16(q + 3);
  if (st & st_error) return fail(uint8_t(19 + (st & 0xFF)));
  r.set_ax(m_.rd16(q + 0x12));
  m_.set_frame_cf(r, false);
}

// ---------------------------------------------------------------- INT 2Fh

// DOS's own handler at the end of the multiplex chain. The interrupt frame
// holds the caller's flags; only CF is changed, and only for AH = 11h.
gate_result dos::int2f(cpu_regs& r) {
  int2f_log.push_back({r.ax(), r.bx(), r.cx(), r.dx()});
  if (r.ah() == 0x11) {
    if (r.al() == 0) {
      m_.set_frame_cf(r, false);
    } else {
      r.set_ax(0x0001);
      m_.set_frame_cf(r, true);
    }
  }
  return gate_result::ret;
}

}  // namespace rig
