// The CPU backend: unicorn 2 in 16-bit mode over the machine's own memory.
// Unicorn does not dispatch INT n through the IVT, so the interrupt hook
// does; INT F1h is a gate into host code.
#include <unicorn/unicorn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rig/core/machine.h"

namespace rig {
namespace {

constexpr int reg_ids[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                           UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP};
constexpr int seg_ids[] = {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS};

// One unicorn engine over the machine's memory. Unicorn cannot be entered
// again while it runs, so a host call made from inside a gate (DOS issuing
// the redirector's INT 2Fh while it serves an INT 21h, say) runs on an
// engine of its own, one per nesting level; all share the same memory.
class engine {
 public:
  engine() {
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK) throw std::runtime_error("uc_open failed");
  }
  ~engine() { uc_close(uc_); }
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  void code_written(uint32_t a, uint32_t n) {
    if (mapped_) uc_ctl_remove_cache(uc_, a, a + n);
    block_icount_.clear();
  }

  void run(machine& m, cpu_regs& r) {
    setup(m);
    put(r);
    fault_.clear();
    blocks_ = 0;
    uc_err e = uc_emu_start(uc_, lin(r.cs, r.ip), ~0ull, 0, 0);
    get(r);
    if (!fault_.empty()) throw guest_fault(fault_);
    if (e != UC_ERR_OK) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "CPU stopped at %04X:%04X: %s", r.cs, r.ip, uc_strerror(e));
      throw guest_fault(buf);
    }
  }

 private:
  void setup(machine& m) {
    m_ = &m;
    if (!mapped_) {
      uc_mem_map_ptr(uc_, 0, machine::mem_size, UC_PROT_ALL, m.mem());
      uc_hook h;
      uc_hook_add(uc_, &h, UC_HOOK_INTR, (void*)&on_intr, this, 1, 0);
      uc_hook_add(uc_, &h, UC_HOOK_BLOCK, (void*)&on_block, this, 1, 0);
      uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, (void*)&on_write, this, 1, 0);
      mapped_ = true;
    }
    if (m.count_instructions && !counting_) {
      uc_hook_add(uc_, &count_hook_, UC_HOOK_CODE, (void*)&on_code, this, 1, 0);
      // Blocks translated before the hook was added run without it: throw
      // them away so that every instruction from now on is counted.
      uc_ctl_flush_tlb(uc_);
      counting_ = true;
    } else if (!m.count_instructions && counting_) {
      uc_hook_del(uc_, count_hook_);
      uc_ctl_flush_tlb(uc_);
      counting_ = false;
    }
    if (probes_added_ != m.probes.size()) {
      for (size_t i = probes_added_; i < m.probes.size(); ++i) {
        uc_hook h;
        uint64_t at = m.probes[i].at;
        uc_hook_add(uc_, &h, UC_HOOK_CODE, (void*)&on_probe, this, at, at);
      }
      probes_added_ = m.probes.size();
    }
  }

  void put(const cpu_regs& r) {
    // Segments first: IP is taken relative to CS.
    const uint16_t segs[] = {r.cs, r.ds, r.es, r.ss, r.fs, r.gs};
    for (int i = 0; i < 6; ++i) {
      uint64_t v = segs[i];
      uc_reg_write(uc_, seg_ids[i], &v);
    }
    const uint32_t gp[] = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp};
    for (int i = 0; i < 8; ++i) {
      uint64_t v = gp[i];
      uc_reg_write(uc_, reg_ids[i], &v);
    }
    uint64_t f = r.flags, ip = r.ip;
    uc_reg_write(uc_, UC_X86_REG_EFLAGS, &f);
    uc_reg_write(uc_, UC_X86_REG_EIP, &ip);
  }

  void get(cpu_regs& r) {
    uint32_t* gp[] = {&r.eax, &r.ebx, &r.ecx, &r.edx, &r.esi, &r.edi, &r.ebp, &r.esp};
    for (int i = 0; i < 8; ++i) {
      uint64_t v = 0;
      uc_reg_read(uc_, reg_ids[i], &v);
      *gp[i] = uint32_t(v);
    }
    uint16_t* segs[] = {&r.cs, &r.ds, &r.es, &r.ss, &r.fs, &r.gs};
    for (int i = 0; i < 6; ++i) {
      uint64_t v = 0;
      uc_reg_read(uc_, seg_ids[i], &v);
      *segs[i] = uint16_t(v);
    }
    uint64_t f = 0, ip = 0;
    uc_reg_read(uc_, UC_X86_REG_EFLAGS, &f);
    uc_reg_read(uc_, UC_X86_REG_EIP, &ip);
    r.flags = uint16_t(f);
    r.ip = uint16_t(ip);
  }

  void fail(const std::string& why) {
    if (fault_.empty()) fault_ = why;
    uc_emu_stop(uc_);
  }

  // CS:IP of the instruction running now, from inside a memory or block
  // hook, where unicorn reports EIP as the linear address (CS base + IP).
  std::string where_in_hook() {
    uint64_t eip = 0, cs = 0;
    uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
    uc_reg_read(uc_, UC_X86_REG_CS, &cs);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04X:%04X", unsigned(cs), unsigned(uint16_t(eip - (cs << 4))));
    return buf;
  }

  static void on_intr(uc_engine*, uint32_t n, void* self) { static_cast<engine*>(self)->intr(uint8_t(n)); }
  void intr(uint8_t n) {
    cpu_regs r;
    get(r);
    machine& m = *m_;
    uint32_t at = lin(r.cs, r.ip);
    try {
      if (n == gate_int && m.rd8(at - 2) == 0xCD && m.rd8(at - 1) == gate_int) {
        uint16_t g = m.rd16(at);
        r.ip = uint16_t(r.ip + 2);
        m.enter_gate(g, r);
      } else if ((m.rd8(at - 2) == 0xCD && m.rd8(at - 1) == n) || (n == 3 && m.rd8(at - 1) == 0xCC)) {
        m.dispatch_int(n, r);
      } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "CPU exception %u at %04X:%04X", n, r.cs, r.ip);
        fail(buf);
        return;
      }
    } catch (const std::exception& e) {
      fail(e.what());
      return;
    }
    put(r);
    if (m.stop_requested()) uc_emu_stop(uc_);
  }

  // Every block run charges the simulated clock for its instructions. The
  // count of a block comes from unicorn's translation of it, looked up once
  // per block address and size (forgotten when the rig writes code; a block
  // the guest rewrote is looked up again when its size changed).
  static void on_block(uc_engine*, uint64_t addr, uint32_t size, void* self) {
    auto* c = static_cast<engine*>(self);
    if (c->m_->over_budget(++c->blocks_)) c->fail("step budget exhausted at " + c->where_in_hook());
    block_info& b = c->block_icount_[addr];
    if (b.size != size) {
      uc_tb tb{};
      b.size = size;
      b.icount = uc_ctl_request_cache(c->uc_, addr, &tb) == UC_ERR_OK ? tb.icount : 0;
    }
    c->m_->clock.add_instructions(b.icount);
  }

  static void on_code(uc_engine*, uint64_t, uint32_t, void* self) { ++static_cast<engine*>(self)->m_->instructions; }

  static void on_probe(uc_engine*, uint64_t addr, uint32_t, void* self) {
    auto* c = static_cast<engine*>(self);
    for (auto& p : c->m_->probes)
      if (p.at == addr) {
        cpu_regs r;
        c->get(r);
        p.fn(r);
        c->put(r);
      }
  }

  static bool on_write(uc_engine*, uc_mem_type, uint64_t addr, int size, int64_t, void* self) {
    auto* c = static_cast<engine*>(self);
    machine& m = *c->m_;
    if (m.guard_enabled && !m.write_allowed(uint32_t(addr), uint32_t(size))) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "stray write of %d bytes at %05llX from %s", size, (unsigned long long)addr,
                    c->where_in_hook().c_str());
      c->fail(buf);
    }
    return true;
  }

  uc_engine* uc_ = nullptr;
  machine* m_ = nullptr;
  bool mapped_ = false;
  bool counting_ = false;
  uc_hook count_hook_ = 0;
  size_t probes_added_ = 0;
  uint64_t blocks_ = 0;
  struct block_info {
    uint32_t size = 0;
    uint16_t icount = 0;
  };
  std::unordered_map<uint64_t, block_info> block_icount_;
  std::string fault_;
};

class unicorn_cpu final : public cpu_backend {
 public:
  const char* name() const override { return "cpu"; }
  bool runs_guest_code() const override { return true; }
  void code_written(uint32_t a, uint32_t n) override {
    for (auto& e : engines_) e->code_written(a, n);
  }
  void run(machine& m, cpu_regs& r) override {
    size_t level = size_t(m.call_depth() > 0 ? m.call_depth() - 1 : 0);
    if (level > 32) throw guest_fault("host calls nested more than 32 deep");
    while (engines_.size() <= level) engines_.push_back(std::make_unique<engine>());
    engines_[level]->run(m, r);
  }

 private:
  std::vector<std::unique_ptr<engine>> engines_;
};

}  // namespace

std::unique_ptr<cpu_backend> make_unicorn_cpu() { return std::make_unique<unicorn_cpu>(); }

}  // namespace rig
