// A whole simulated PC: machine, CPU backend, DOS, CD-ROM drivers, and the
// program (VANTORIX.COM on the CPU backend, or the native build of the same
// sources). Tests and vantorix-sim are written against this.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rig/cdrom/cdrom.h"
#include "rig/core/machine.h"
#include "rig/disk/fat_disk.h"
#include "rig/dos/dos.h"
#include "rig/xms/xms.h"

namespace rig {

enum class backend { cpu, native };
const char* backend_name(backend b);

// How deep the program's private stack was used. Start-up fills the stack
// with 41h; the deepest byte that is no longer 41h tells how much of it any
// call since then has used. Every pc on the CPU backend follows the copies
// of the program that it installed and, when it is destroyed, hands its
// deepest figure to this process-wide record under the name of the scenario
// that is running (a test harness names them; "" otherwise).
struct stack_use {
  unsigned bytes = 0;
  std::string scenario;
};
namespace stack_record {
// Starts a scenario: its own deepest figure goes back to 0.
void begin_scenario(const std::string& name);
// The deepest use handed in since begin_scenario, by pcs already destroyed.
unsigned scenario_peak();
// The deepest use handed in by any pc of this process, and its scenario.
stack_use largest();
}  // namespace stack_record

struct pc_config {
  backend be = backend::cpu;
  dos_config dos;
  std::string com_path;  // empty: the VANTORIX.COM of this build
  std::string sym_path;  // empty: its symbol table
  int old_cpu = 0;       // 86 or 286: imitate that processor's FLAGS (CPU backend)
  uint32_t xms_kib = 0;  // an XMS driver with this much extended memory (0: none)
  // Upper memory the XMS driver hands out by function 10h (KiB; 0: none).
  // Without xms_kib the driver has no extended memory besides. Upper memory
  // of DOS (DOS=UMB) is dos.umb_kib; with that, 10h finds none left.
  uint16_t xms_umb_kib = 0;
};

struct run_result {
  std::string output;  // what the program printed
  uint8_t exit_code = 0;
  bool resident = false;  // stayed resident: in its own block, or moved into an upper one
  uint16_t psp = 0;
  uint16_t kept_paras = 0;
  // Where the resident copy lives: its PSP, or the upper block it moved
  // itself into (then its PSP block is gone: the program ended with 4Ch).
  uint16_t home = 0;
  bool moved = false;
};

class pc {
 public:
  explicit pc(pc_config cfg = {});
  ~pc();

  machine& mach() { return *m_; }
  dos& kernel() { return *dos_; }
  // The XMS driver (null without one).
  xms_driver* xms() { return xms_.get(); }
  backend which() const { return cfg_.be; }

  // A CD-ROM driver "loaded from CONFIG.SYS" before the program runs.
  cdrom_driver& add_cdrom(const std::string& name, int units);
  cdrom_driver& cdrom(const std::string& name);
  std::vector<std::unique_ptr<cdrom_driver>>& cdroms() { return drivers_; }

  // A FAT disk "in the PC" on drive A:, B: or C: (0 to 2): its block
  // device driver, its DPB, DOS's file calls and INT 25h on it.
  fat_disk& add_disk(int drive, fat_disk d);
  std::vector<std::unique_ptr<fat_disk>>& disks() { return disks_; }

  // Runs the program with this command tail, as DOS runs a .COM; with high,
  // loaded as LH loads it (into the largest free upper block).
  run_result run(const std::string& args, bool high = false);

  // Copies of the program that stayed resident, oldest first (their PSPs,
  // or the upper blocks they moved into).
  const std::vector<uint16_t>& copies() const { return copies_; }
  // The segment a resident copy's code and data run in (-1: the newest):
  // its block's, or, for a copy that stayed in its own block and moved down
  // over its PSP's tail, the segment that many paragraphs below the PSP.
  uint16_t home(int copy = -1) const;
  // Linear address of a global of the program, in the given resident copy
  // (-1: the newest). Throws for an unknown name.
  uint32_t sym(const std::string& name, int copy = -1) const;
  template <class T>
  T read(const std::string& name, int copy = -1) const {
    T v;
    m_->read(sym(name, copy), &v, sizeof v);
    return v;
  }

  // A multiplex call made by an application: INT 2Fh with these registers.
  // SS:SP default to the shell's caller stack when ss is 0.
  cpu_regs int2f(cpu_regs r);
  // The same for any interrupt.
  cpu_regs call(uint8_t n, cpu_regs r);

  // Runs f with the newest copy's data loaded, so a test of the native build
  // can call the program's routines directly (native backend only).
  template <class F>
  void in_program(F&& f) {
    enter_copy();
    try {
      f();
    } catch (...) {
      leave_copy();
      throw;
    }
    leave_copy();
  }

  // Calls a routine of the program in the newest copy, on either backend,
  // and returns EAX (mask it to the routine's result type: the DOS build
  // leaves the high half undefined). Up to three integer arguments; a pointer
  // argument is an offset in the copy's segment. The routine runs on the
  // copy's private stack, as a service would.
  uint32_t call_routine(const std::string& name, std::vector<uint32_t> args = {});
  // An offset in the newest copy's segment that a test may use for a small
  // argument (in the PSP's unused default FCB area).
  uint16_t scratch_offset() const { return 0x6C; }

  // Resident bytes of the newest copy (its claimed drive records included),
  // as the build reports them.
  uint32_t resident_bytes() const;
  // The CPU backend: start-up laid out a sector tail (/M:2 or more, or an
  // XMS cache) and routed the sector reader's first READ LONG to it.
  bool tail_routed() const;

  // Bytes of the private stack of a resident copy (-1: the newest) that calls
  // have used since it was installed, read now (CPU backend; 0 on the native
  // build, whose services run on the host's stack).
  unsigned stack_used(int copy = -1) const;

 private:
  uint32_t sym_offset(const std::string& name) const;
  void enter_copy();
  void leave_copy();
  pc_config cfg_;
  std::unique_ptr<machine> m_;
  std::unique_ptr<dos> dos_;
  std::unique_ptr<xms_driver> xms_;
  std::vector<std::unique_ptr<cdrom_driver>> drivers_;
  std::vector<std::unique_ptr<fat_disk>> disks_;
  std::vector<uint16_t> copies_;
  std::vector<uint16_t> homes_;  // each copy's home, beside its block
  uint16_t last_psp_ = 0;
  std::vector<uint8_t> com_;
  std::vector<std::pair<std::string, uint32_t>> syms_;
  std::vector<uint16_t> traps_;  // copies with a return trap placed
  // Deepest private-stack use of each copy, read while its memory block was
  // still its own (after removal DOS may give the block to someone else).
  std::vector<unsigned> stack_peak_;
  bool copy_alive(size_t k) const;
  std::vector<size_t> live_copies() const;
  void note_stack(const std::vector<size_t>& which);
};

}  // namespace rig
