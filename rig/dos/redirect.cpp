// The redirector call as DOS makes it: MOV AX,11xxh / INT 2Fh on DOS's own
// stack, with a stack word pushed before and popped after for the calls that
// take one. MS-DOS neither sets nor clears CF first, so the redirector sees
// the caller's flags; FreeDOS executes STC before every call.
#include "rig/dos/dos.h"
#include "rig/dos/layout.h"

namespace rig {

using namespace dosk;

cpu_regs dos::redirect(uint8_t fn, cpu_regs c, std::optional<uint16_t> word) {
  c.set_ax(uint16_t(0x1100 | fn));
  c.flags = uint16_t((caller_flags_ | 0x0002) & ~0x0100);  // never single-stepped
  if (freedos()) c.flags |= 1;
  if (dos_sp_ < dos_stack_bottom + dos_stack_frame) throw guest_fault("DOS stack exhausted by nested redirector calls");
  c.ss = dos_data_seg;
  c.esp = dos_sp_;
  struct restore {
    uint16_t& sp;
    uint16_t saved;
    ~restore() { sp = saved; }
  } keep{dos_sp_, dos_sp_};
  dos_sp_ = uint16_t(dos_sp_ - dos_stack_frame);
  if (word) m_.push16(c, *word);
  redir_call rec{c.ax(), 0, c.cf(), false, c.es, c.di()};
  m_.call_int(0x2F, c);
  if (word) m_.pop16(c);
  rec.ax_out = c.ax();
  rec.cf_out = c.cf();
  redir_log.push_back(rec);
  return c;
}

}  // namespace rig
