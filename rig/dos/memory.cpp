// Memory and processes: the arena of MCBs (allocate, free, resize, merge),
// the write guard that follows it, PSPs, and creating and ending a process.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "rig/dos/dos.h"
#include "rig/dos/layout.h"

namespace rig {

using namespace dosk;

namespace {
void write_mcb(machine& m, uint16_t seg, char type, uint16_t owner, uint16_t paras, const char* name = "") {
  uint32_t a = lin(seg, 0);
  m.wr8(a, uint8_t(type));
  m.wr16(a + 1, owner);
  m.wr16(a + 3, paras);
  for (int i = 5; i < 16; ++i) m.wr8(a + uint32_t(i), 0);
  for (int i = 0; i < 8 && name[i]; ++i) m.wr8(a + 8 + uint32_t(i), uint8_t(name[i]));
}
}  // namespace

uint16_t dos::arena_top() const { return has_upper() ? uint16_t(upper_seg + cfg_.umb_kib * 64) : arena_end_seg; }

void dos::build_arena() {
  // One free block from the first MCB to the top of conventional memory.
  // With upper memory the conventional part ends at DOS's "SC" block, which
  // spans the video area up to the upper blocks: 'M' while they are linked,
  // 'Z' (as at boot) while not.
  if (has_upper()) {
    write_mcb(m_, arena_seg, 'M', 0, uint16_t(sc_seg - arena_seg - 1));
    write_mcb(m_, sc_seg, 'Z', 8, uint16_t(upper_seg - sc_seg - 1), "SC");
    write_mcb(m_, upper_seg, 'Z', 0, uint16_t(cfg_.umb_kib * 64 - 1));
  } else {
    write_mcb(m_, arena_seg, 'Z', 0, uint16_t(arena_end_seg - arena_seg - 1));
  }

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

// ---------------------------------------------------------------- arena

std::vector<mcb_info> dos::arena() const {
  std::vector<mcb_info> v;
  uint16_t s = arena_seg;
  const uint16_t top = arena_top();
  while (s < top) {
    uint32_t a = lin(s, 0);
    char t = char(m_.rd8(a));
    if (t != 'M' && t != 'Z') break;  // a broken chain ends the walk
    mcb_info i{s, t, m_.rd16(a + 1), m_.rd16(a + 3), ""};
    if (dos4_layout())
      for (int k = 0; k < 8 && m_.rd8(a + 8 + k); ++k) i.name += char(m_.rd8(a + 8 + k));
    v.push_back(i);
    // The "SC" block ends the chain while the upper blocks are unlinked;
    // the walk goes on into them all the same.
    bool sc = has_upper() && s == sc_seg;
    if ((t == 'Z' && !sc) || uint32_t(s) + 1 + i.paras > 0xFFFF) break;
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

uint16_t dos::alloc(uint16_t paras, uint16_t owner, bool upper) { return alloc_fit(paras, owner, upper, 0); }

uint16_t dos::alloc_fit(uint16_t paras, uint16_t owner, bool upper, uint8_t fit) {
  std::optional<mcb_info> pick;
  for (const auto& b : arena()) {
    if (b.owner != 0 || b.paras < paras || (b.seg > sc_seg) != upper || (upper && !has_upper())) continue;
    if (!pick || fit == 2 || (fit == 1 && b.paras < pick->paras)) pick = b;
    if (fit == 0) break;
  }
  if (!pick) return 0;
  const mcb_info b = *pick;
  drop_retiring();
  uint32_t m = lin(b.seg, 0);
  uint16_t at = b.seg;  // the MCB of the allocated block
  if (b.paras > paras) {
    if (fit == 2) {  // last fit: the block is the top of the free one
      at = uint16_t(b.seg + b.paras - paras);
      write_mcb(m_, at, b.type, 0, paras);
      m_.wr8(m, 'M');
      m_.wr16(m + 3, uint16_t(b.paras - paras - 1));
    } else {  // split: the rest stays free behind a new MCB
      write_mcb(m_, uint16_t(b.seg + 1 + paras), b.type, 0, uint16_t(b.paras - paras - 1));
      m_.wr8(m, 'M');
      m_.wr16(m + 3, paras);
    }
  }
  uint32_t n = lin(at, 0);
  m_.wr16(n + 1, owner ? owner : uint16_t(at + 1));
  for (int k = 8; k < 16; ++k) m_.wr8(n + uint32_t(k), 0);
  sync_guard();
  return uint16_t(at + 1);
}

uint16_t dos::largest_free(bool upper) const {
  uint16_t best = 0;
  for (const auto& b : arena())
    if (b.owner == 0 && (b.seg > sc_seg) == upper && (!upper || has_upper())) best = std::max(best, b.paras);
  return best;
}

// 5800h/5801h, the allocation strategy; 5802h/5803h (DOS 5 and later), the
// link of the upper blocks into the arena.
void dos::memory_strategy(cpu_regs& r) {
  switch (r.al()) {
    case 0x00:
      r.set_ax(strategy_);
      succeed(r);
      return;
    case 0x01:
      if ((r.bx() & 3) == 3 || (r.bx() & ~0xC3u) || (r.bx() & 0xC0) == 0xC0) break;
      strategy_ = r.bx();
      succeed(r);
      return;
    case 0x02:
      if (cfg_.major < 5 && !freedos()) break;
      r.set_al(umb_linked_ ? 1 : 0);
      succeed(r);
      return;
    case 0x03:
      if ((cfg_.major < 5 && !freedos()) || !has_upper() || r.bx() > 1) break;
      umb_linked_ = r.bx() == 1;
      m_.wr8(lin(sc_seg, 0), umb_linked_ ? 'M' : 'Z');
      succeed(r);
      return;
    default:
      break;
  }
  fail(r, e_function);
}

bool dos::free_block(uint16_t block_seg) {
  auto b = block_mcb(block_seg);
  if (!b || b->owner == 0) return false;
  // A free block keeps no name (as FreeDOS frees it); the rig merges free
  // neighbours at once.
  m_.wr16(lin(b->seg, 1), 0);
  for (int k = 8; k < 16; ++k) m_.wr8(lin(b->seg, 0) + uint32_t(k), 0);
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

void dos::fill_given_back(uint16_t seg, uint16_t paras) {
  std::vector<uint8_t> fill(size_t(paras) * 16, given_back_fill);
  m_.write(lin(seg, 0), fill.data(), fill.size());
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
    // Of its MCB, the owner and the name, which a program may set for a
    // block of its own (a resident program naming the block it keeps).
    uint32_t mcb = lin(b.seg, 0);
    m_.allow_writes(mcb + 1, mcb + 3, "owner of " + name);
    m_.allow_writes(mcb + 8, mcb + 16, "name of " + name);
    guarded_blocks_.push_back("owner of " + name);
    guarded_blocks_.push_back("name of " + name);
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

uint16_t dos::create_process(const std::string& program_path, const std::string& tail, bool high) {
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
  high = high && largest_free(true) >= 0x11;
  uint16_t paras = largest_free(high);
  if (paras < 0x11) {  // not even a PSP and a few bytes
    free_block(env_seg);
    return 0;
  }
  uint16_t psp = alloc(paras, 0, high);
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
      // What the program gave back of the block it was loaded into (here or
      // with 4Ah before) is the next program's, which writes it at once: the
      // free block right behind the PSP block, up to the end of the block
      // the program was given (the top-of-memory word of its PSP).
      auto kept = block_mcb(psp);
      auto rest = kept ? block_mcb(uint16_t(psp + kept->paras + 1)) : std::nullopt;
      uint16_t top = m_.rd16(p + psp_top);
      if (rest && rest->owner == 0 && top > psp + kept->paras + 1)
        fill_given_back(uint16_t(psp + kept->paras + 1),
                        std::min<uint16_t>(rest->paras, uint16_t(top - (psp + kept->paras + 1))));
    } else {
      // The file API's end: the redirector hears of the ending process (the
      // SDA's PSP is still that process), its handles are closed, and the
      // redirector closes what remains of that process's files. FreeDOS
      // makes that last call before it closes the handles.
      cpu_regs c;
      redirect(0x22, c);
      if (freedos()) redirect(0x1D, c);
      jft_ref j = jft(psp);
      for (uint16_t h = 0; h < j.size; ++h) close_handle(psp, h);
      if (!freedos()) redirect(0x1D, c);
      for (const auto& b : arena())
        if (b.owner == psp) {
          m_.wr16(lin(b.seg, 1), 0);
          for (int k = 8; k < 16; ++k) m_.wr8(lin(b.seg, 0) + uint32_t(k), 0);
        }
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

}  // namespace rig
