// The native backend's side of the program: each copy of the program that
// the simulated DOS starts is an instance whose static data lives in its own
// memory block in the simulated PC; while the instance runs, that data is
// loaded into the program's data section of this process.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "rig/core/machine.h"

namespace rig {

struct native_instance {
  machine* mach = nullptr;  // null once its PC is gone
  uint16_t psp = 0;
  uint32_t data_lin = 0;                // PSP:0100, where the section's image lives
  uint16_t stack_ss = 0, stack_sp = 0;  // guest stack for calls the program makes
  bool gate_placed = false;
};

// Thrown by the platform layer when the program ends through DOS.
struct native_exit {
  uint8_t code;
};

class native_host {
 public:
  static native_host& get();

  machine* mach = nullptr;
  std::deque<native_instance> instances;
  native_instance* current = nullptr;

  size_t section_size() const;
  uint8_t* section() const;
  // The section as the program's load image has it (before any instance ran).
  const std::vector<uint8_t>& pristine() const { return pristine_; }
  bool in_section(const void* p, size_t n = 1) const;

  // Starts a new instance in the process whose PSP is psp and runs its
  // start-up until it exits or stays resident; returns the exit code.
  uint8_t start(machine& m, uint16_t psp);
  void enter(native_instance* inst);  // guest memory -> section
  void leave();                       // section -> guest memory

 private:
  native_host();
  std::vector<uint8_t> pristine_;
};

}  // namespace rig
