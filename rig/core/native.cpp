/*
 * Swaps one process-wide data section between program instances, so that several copies can nest
 * in one host process. start() seeds an instance's guest block from the pristine image, enter()
 * loads that block into the section, and vtx_main() runs until native_exit is thrown. start()
 * never calls leave(), so a running instance must be saved with leave() before a nested start, or
 * its changes since enter() are lost.
 */
#include "rig/core/native.h"

#include <cstring>

extern "C" char __start_vtx_data[];
extern "C" char __stop_vtx_data[];
extern "C" [[noreturn]] void vtx_main();

namespace rig {

native_host& native_host::get() {
  static native_host h;
  return h;
}

native_host::native_host() : pristine_(__start_vtx_data, __stop_vtx_data) {}

size_t native_host::section_size() const { return size_t(__stop_vtx_data - __start_vtx_data); }
uint8_t* native_host::section() const { return reinterpret_cast<uint8_t*>(__start_vtx_data); }

bool native_host::in_section(const void* p, size_t n) const {
  auto* c = static_cast<const char*>(p);
  return c >= __start_vtx_data && c + n <= __stop_vtx_data;
}

void native_host::enter(native_instance* inst) {
  current = inst;
  mach = inst->mach;
  mach->read(inst->data_lin, section(), section_size());
}

void native_host::leave() {
  if (current) mach->write(current->data_lin, section(), section_size());
}

uint8_t native_host::start(machine& m, uint16_t psp) {
  get();  // the pristine image is taken before the first instance runs
  mach = &m;
  // A deque keeps references to its elements valid as it grows at the end, which inst and outer
  // rely on in nested starts.
  native_instance& inst = instances.emplace_back();
  inst.mach = &m;
  inst.psp = psp;
  inst.data_lin = lin(psp, 0x100);
  inst.stack_ss = psp;
  inst.stack_sp = com_stack_top(m, psp);
  m.write(inst.data_lin, pristine_.data(), pristine_.size());
  native_instance* outer = current;
  enter(&inst);
  uint8_t code = 0;
  try {
    vtx_main();
  } catch (const native_exit& e) {
    code = e.code;
  } catch (...) {
    current = outer;
    throw;
  }
  current = outer;
  if (outer) enter(outer);
  return code;
}

}  // namespace rig
