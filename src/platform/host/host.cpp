// The platform layer of the host build. The program's static data is the
// data section of this process, loaded from and stored back to the running
// instance's memory block in the simulated PC around every call out.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "driver/image.h"
#include "platform/platform.h"
#include "resident/multiplex.h"
#include "resident/state.h"
#include "rig/core/native.h"
#include "volume/volume.h"

using rig::native_host;

namespace {

native_host& host() { return native_host::get(); }

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "vantorix host platform: %s\n", what);
  std::abort();
}

uint32_t linear(farptr p) { return rig::lin(p.seg, p.off); }

// Program data addressed through a far pointer is the section itself while
// the instance runs.
uint8_t* own(farptr p, size_t n) {
  native_host& h = host();
  if (!h.current) return nullptr;
  uint32_t a = linear(p);
  if (a >= h.current->data_lin && a + n <= h.current->data_lin + h.section_size())
    return h.section() + (a - h.current->data_lin);
  return nullptr;
}

rig::cpu_regs to_cpu(const int_regs& in) {
  native_host& h = host();
  rig::cpu_regs r;
  r.eax = in.eax, r.ebx = in.ebx, r.ecx = in.ecx, r.edx = in.edx, r.esi = in.esi, r.edi = in.edi;
  r.ds = in.ds ? in.ds : plat_data_seg();
  r.es = in.es;
  r.ss = h.current->stack_ss;
  r.esp = h.current->stack_sp;
  r.flags = 0x0202;
  return r;
}

// A call out of the program: store its data, make the call, load it again
// (DOS or the driver may have written into it).
template <class F>
void call_out(F&& f) {
  native_host& h = host();
  rig::native_instance* me = h.current;
  h.leave();
  try {
    f();
  } catch (...) {
    h.enter(me);
    throw;
  }
  h.enter(me);
}

rig::gate_result multiplex_entry(rig::native_instance* inst, rig::cpu_regs& r);

}  // namespace

uint8_t far_rd8(farptr p) {
  if (auto* q = own(p, 1)) return *q;
  return host().mach->rd8(linear(p));
}
uint16_t far_rd16(farptr p) { return uint16_t(far_rd8(p) | far_rd8(far_add(p, 1)) << 8); }
uint32_t far_rd32(farptr p) { return far_rd16(p) | uint32_t(far_rd16(far_add(p, 2))) << 16; }
void far_wr8(farptr p, uint8_t v) {
  if (auto* q = own(p, 1))
    *q = v;
  else
    host().mach->wr8(linear(p), v);
}
void far_wr16(farptr p, uint16_t v) { far_wr8(p, uint8_t(v)), far_wr8(far_add(p, 1), uint8_t(v >> 8)); }
void far_wr32(farptr p, uint32_t v) { far_wr16(p, uint16_t(v)), far_wr16(far_add(p, 2), uint16_t(v >> 16)); }
// A copy that neither wraps its segment, nor touches the instance's block
// only partly, nor overlaps the host bytes it copies is one block copy; any
// other goes byte by byte, upwards, as the DOS build's string move does.
namespace {
enum class span { own, guest, mixed };
span span_of(farptr p, const void* host_side, uint16_t n) {
  native_host& h = host();
  if (uint32_t(p.off) + n > 0x10000u) return span::mixed;
  if (uint8_t* q = own(p, n)) {
    auto* o = static_cast<const uint8_t*>(host_side);
    return o < q + n && q < o + n ? span::mixed : span::own;
  }
  uint32_t a = linear(p);
  if (!h.current || a + n <= h.current->data_lin || a >= h.current->data_lin + h.section_size()) return span::guest;
  return span::mixed;
}
}  // namespace

namespace {
// A call from the guest into an instance (its multiplex entry, its image
// device): the instance is entered for the call, and whatever was entered
// before it (already stored by its own call out) again after it, however
// the call ends.
struct instance_scope {
  native_host& h = host();
  rig::native_instance* outer = h.current;
  explicit instance_scope(rig::native_instance* inst) { h.enter(inst); }
  ~instance_scope() {
    h.leave();
    h.current = outer;
    if (outer) h.enter(outer);
  }
  instance_scope(const instance_scope&) = delete;
  instance_scope& operator=(const instance_scope&) = delete;
};
}  // namespace

void far_copy_to(farptr dst, const void* src, uint16_t n) {
  auto* s = static_cast<const uint8_t*>(src);
  switch (span_of(dst, src, n)) {
    case span::own:
      std::memmove(own(dst, n), s, n);
      return;
    case span::guest:
      host().mach->write(linear(dst), s, n);
      return;
    case span::mixed:
      for (uint16_t i = 0; i < n; ++i) far_wr8(far_add(dst, i), s[i]);
  }
}
void far_copy_from(void* dst, farptr src, uint16_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  switch (span_of(src, dst, n)) {
    case span::own:
      std::memmove(d, own(src, n), n);
      return;
    case span::guest:
      host().mach->read(linear(src), d, n);
      return;
    case span::mixed:
      for (uint16_t i = 0; i < n; ++i) d[i] = far_rd8(far_add(src, i));
  }
}

farptr near_far(const void* p) {
  native_host& h = host();
  if (!h.in_section(p)) misuse("near_far of an address outside the program's data (a local or a literal?)");
  uint32_t off = 0x100 + uint32_t(static_cast<const uint8_t*>(p) - h.section());
  return farptr{uint16_t(off), h.current->psp};
}

uint16_t plat_data_seg() { return host().current->psp; }
uint16_t plat_own_psp() { return host().current->psp; }

void plat_int(uint8_t n, int_regs& io) {
  rig::cpu_regs r = to_cpu(io);
  call_out([&] { host().mach->call_int(n, r); });
  io.eax = r.eax, io.ebx = r.ebx, io.ecx = r.ecx, io.edx = r.edx, io.esi = r.esi, io.edi = r.edi;
  io.ds = r.ds, io.es = r.es, io.flags = r.flags;
}

void plat_call_far(farptr entry, farptr esbx) {
  int_regs in;
  in.ebx = esbx.off;
  in.es = esbx.seg;
  rig::cpu_regs r = to_cpu(in);
  call_out([&] { host().mach->call_far(entry.seg, entry.off, r); });
}

// The move block of an XMS call is a local of the program, which the host
// build keeps on its own stack: it goes onto the guest stack below the
// program's, and DS:SI point there.
uint16_t plat_xms_call(farptr entry, uint16_t ax, uint16_t* bx, uint16_t* dx, const void* si) {
  native_host& h = host();
  int_regs in;
  in.eax = ax;
  in.edx = *dx;
  rig::cpu_regs r = to_cpu(in);
  uint16_t ss = h.current->stack_ss, below = uint16_t(h.current->stack_sp - 64);
  uint8_t block[16];
  if (si) {
    std::memcpy(block, si, sizeof block);
    r.ds = ss;
    r.esi = below;
  }
  r.esp = uint16_t(below - 16);
  // The guest stack may lie in the program's own data: the block goes there
  // once that data is stored.
  call_out([&] {
    if (si) h.mach->write(rig::lin(ss, below), block, sizeof block);
    h.mach->call_far(entry.seg, entry.off, r);
  });
  *bx = uint16_t(r.ebx);
  *dx = uint16_t(r.edx);
  return uint16_t(r.eax);
}

// The multiplex entry lives in the instance's own resident data as a gate.
RESIDENT static uint8_t int2f_stub[rig::gate_stub_size];

farptr plat_int2f_entry() {
  native_host& h = host();
  rig::native_instance* inst = h.current;
  farptr at = near_far(int2f_stub);
  if (!inst->gate_placed) {
    h.mach->place_gate(
        at.seg, at.off, rig::gate_kind::iret, [inst](rig::cpu_regs& r) { return multiplex_entry(inst, r); },
        "vantorix multiplex entry");
    h.mach->read(rig::lin(at.seg, at.off), int2f_stub, sizeof int2f_stub);
    inst->gate_placed = true;
  }
  return at;
}

// Another instance in this PC whose gate the vector names.
bool plat_resident_copy(farptr vector) {
  native_host& h = host();
  for (const rig::native_instance& i : h.instances)
    if (&i != h.current && i.mach == h.mach && i.gate_placed && vector.seg == i.psp &&
        vector.off == near_far(int2f_stub).off)
      return true;
  return false;
}

uint16_t plat_resident_end() { return uint16_t(0x100 + host().section_size()); }

// The host build keeps its resident tail in the data section, so that each
// copy of the program has its own in its memory block: room for the largest
// one start-up can ask for.
constexpr size_t tail_reserve_size =
    sizeof(sector_tail) + (max_sector_bufs - 1) * sizeof(spare_buf) + 2048 * sizeof(xms_key);
RESIDENT static uint8_t tail_reserve[tail_reserve_size];

void* plat_resident_tail(uint16_t, uint16_t bytes) {
  if (bytes > tail_reserve_size) misuse("resident tail larger than its reserve");
  return tail_reserve;
}

void* plat_place_tail_code(void*, bool) { return reinterpret_cast<void*>(&sector_tail_read); }

// The calls start-up may route through the sector tail: the host build
// looks at where they were routed each time (the DOS build patches them).
RESIDENT static void* fetch_arg;
RESIDENT static farptr release_xms;
RESIDENT static uint16_t release_handle;
RESIDENT static uint16_t release_upper;  // an upper block from the XMS driver, released instead of the INT 21h call

void plat_route_fetch(uint8_t*, void* arg, const void*) { fetch_arg = arg; }
void plat_route_release(uint8_t*, farptr xms, uint16_t handle) {
  release_xms = xms;
  release_handle = handle;
}

uint16_t plat_sector_fetch(farptr buf, uint32_t abs) {
  if (fetch_arg) return sector_tail_read(buf, abs, 1, static_cast<sector_tail*>(fetch_arg));
  return read_long(buf, abs, 1);
}

uint16_t plat_upper_release_stub(uint8_t*, uint16_t, farptr xms, uint16_t handle, uint16_t seg) {
  release_xms = xms;
  release_handle = handle;
  release_upper = seg;
  return 0;
}

void plat_release(int_regs& r) {
  if (!far_null(release_xms) && release_handle) {
    uint16_t bx, dx = release_handle;
    plat_xms_call(release_xms, 0x0A00, &bx, &dx, nullptr);
  }
  if (release_upper) {
    uint16_t bx, dx = release_upper;
    plat_xms_call(release_xms, 0x1100, &bx, &dx, nullptr);
    return;
  }
  plat_int(0x21, r);
}

// The instance's data now lives at seg: its PSP copied there, the section
// stored there from now on, the multiplex entry's gate placed anew there.
void plat_move_home(uint16_t seg, uint16_t) {
  native_host& h = host();
  rig::native_instance* inst = h.current;
  uint8_t psp[0x100];
  h.mach->read(rig::lin(inst->psp, 0), psp, sizeof psp);
  h.mach->write(rig::lin(seg, 0), psp, sizeof psp);
  inst->psp = seg;
  inst->data_lin = rig::lin(seg, 0x100);
  inst->gate_placed = false;
  h.leave();
}

void plat_int25(int_regs* r) { plat_int(0x25, *r); }

// The image device's block in the data section, like the sector tail's.
RESIDENT static uint8_t image_reserve[image_block_max + sizeof(image_dev)];

void* plat_image_area(uint16_t, uint16_t bytes) {
  if (bytes > sizeof image_reserve) misuse("image device larger than its reserve");
  return image_reserve;
}

void* plat_place_image_code(void*, const void* entry) { return const_cast<void*>(entry); }

// The image device's entries are gates at the stubs' places: the strategy
// gate keeps ES:BX in the block, the interrupt gate runs the device in the
// instance that placed it (whichever instance, if any, is running).
void plat_image_entries(uint8_t* strategy, uint8_t* interrupt, void* request, void* block, const void*, uint16_t,
                        uint16_t*) {
  native_host& h = host();
  rig::native_instance* inst = h.current;
  farptr s = near_far(strategy), i = near_far(interrupt), q = near_far(request);
  auto* dev = static_cast<image_dev*>(block);
  // The request goes where the instance's data lies when the gate runs: the
  // resident part may have moved into an upper block since.
  h.mach->place_gate(
      s.seg, s.off, rig::gate_kind::retf,
      [inst, off = q.off](rig::cpu_regs& r) {
        const uint32_t request_at = rig::lin(inst->psp, off);
        host().mach->wr16(request_at, r.bx());
        host().mach->wr16(request_at + 2, r.es);
        return rig::gate_result::ret;
      },
      "vantorix image strategy");
  h.mach->place_gate(
      i.seg, i.off, rig::gate_kind::retf,
      [inst, dev](rig::cpu_regs&) {
        instance_scope in(inst);
        image_interrupt(dev);
        return rig::gate_result::ret;
      },
      "vantorix image interrupt");
  h.mach->read(linear(s), strategy, rig::gate_stub_size);
  h.mach->read(linear(i), interrupt, rig::gate_stub_size);
}

[[noreturn]] void plat_exit(uint8_t code) {
  int_regs r;
  r.eax = 0x4C00u | code;
  plat_int(0x21, r);
  host().leave();
  throw rig::native_exit{code};
}

[[noreturn]] void plat_shift_keep(uint16_t, uint16_t entry, uint16_t paras) {
  const uint16_t psp = host().current->psp;
  int_regs r;
  r.eax = 0x252F;
  r.ds = psp;
  r.edx = entry;
  plat_int(0x21, r);
  r = int_regs{};
  r.eax = 0x4A00;
  r.ebx = paras;
  r.es = psp;
  plat_int(0x21, r);
  r = int_regs{};
  r.eax = 0x3100;
  r.edx = paras;
  plat_int(0x21, r);
  host().leave();
  throw rig::native_exit{0};
}

namespace {

// The same steps as the DOS build's entry code: a call with AH other than
// 11h and 15h is passed on first, then one that arrives while a service
// runs; the rest is served on the private stack and gets back AX, BX, CX,
// DX, SI and the flags word.
constexpr uint64_t native_pass_on_instructions = 20;
constexpr uint64_t native_served_instructions = 1500;

rig::gate_result multiplex_entry(rig::native_instance* inst, rig::cpu_regs& r) {
  instance_scope in(inst);
  native_host& h = host();

  auto pass_on = [&] {
    r.cs = prev_int2f.seg;
    r.ip = prev_int2f.off;
    return rig::gate_result::jump;
  };
  // The native build runs no emulated instructions, so the simulated clock
  // is charged a fixed count per call instead: a call passed on at the
  // entry as the DOS build's entry code would take, a served call about
  // what the DOS build spends on a typical service.
  if (r.ah() != 0x11 && r.ah() != 0x15) {
    h.mach->clock.add_instructions(native_pass_on_instructions);
    return pass_on();
  }
  if (busy_flag != 0) {
    h.mach->clock.add_instructions(native_pass_on_instructions);
    return pass_on();
  }
  h.mach->clock.add_instructions(native_served_instructions);
  ++busy_flag;
  chain_flag = 0;
  caller_regs = regs16{r.di(), r.si(), r.ax(), r.cx(), r.dx(), h.mach->frame_flags(r), r.bx(), r.es, r.ds};
  uint16_t ss = inst->stack_ss, sp = inst->stack_sp;
  inst->stack_ss = data_seg;
  inst->stack_sp = private_sp;
  try {
    int2f_dispatch();
  } catch (...) {
    inst->stack_ss = ss, inst->stack_sp = sp, busy_flag = 0;
    throw;
  }
  inst->stack_ss = ss, inst->stack_sp = sp;
  busy_flag = 0;
  if (chain_flag) return pass_on();
  r.set_ax(caller_regs.ax);
  r.set_bx(caller_regs.bx);
  r.set_cx(caller_regs.cx);
  r.set_dx(caller_regs.dx);
  r.set_si(caller_regs.si);
  h.mach->set_frame_flags(r, caller_regs.flags);
  return rig::gate_result::ret;
}

}  // namespace
