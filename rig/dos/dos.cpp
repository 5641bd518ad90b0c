// The kernel stand-in's set-up and its entry points: the default IRET on
// every vector, the INT 21h, INT 20h and INT 2Fh gates, the INT 21h dispatch
// with the small services that need no room of their own (drive, DTA,
// extended error, version, vectors, memory), and DOS's INT 2Fh handler at the
// end of the multiplex chain.
#include "rig/dos/dos.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "rig/disk/fat_disk.h"
#include "rig/dos/layout.h"

namespace rig {

using namespace dosk;

// ---------------------------------------------------------------- set-up

dos::dos(machine& m, dos_config cfg) : m_(m), cfg_(cfg), dos_sp_(dos_stack_top) {
  if (cfg_.lastdrive) {
    char ld = char(std::toupper(uint8_t(cfg_.lastdrive)));
    if (ld < 'A' || ld > 'Z') throw std::invalid_argument("LASTDRIVE must be a letter");
    cfg_.lastdrive = std::max(ld, 'C');
    cds_entries_ = cfg_.lastdrive - 'A' + 1;
  } else {
    cds_entries_ = cfg_.major >= 7 ? 32 : 5;
  }
  int fit = int((sft_space - sft_hdr_size) / sft_entry_size());
  if (cfg_.files < 1) cfg_.files = 1;
  if (cfg_.files > fit) cfg_.files = uint8_t(fit);
  // FreeDOS links its upper blocks whatever version it reports.
  if (cfg_.umb_kib && cfg_.major < 5 && !freedos())
    throw std::invalid_argument("upper memory (DOS=UMB) needs DOS 5 or later");
  if (cfg_.umb_kib > memmap::upper_max_kib)
    throw std::invalid_argument("upper memory holds at most " + std::to_string(memmap::upper_max_kib) + " KiB");

  // Every vector on a plain IRET until someone takes it.
  m_.place_gate(
      dos_code_seg, off_iret, gate_kind::iret, [](cpu_regs&) { return gate_result::ret; }, "DOS default IRET");
  for (int n = 0; n < 256; ++n) m_.set_vector(uint8_t(n), dos_code_seg, off_iret);
  m_.place_gate(
      dos_code_seg, off_int21, gate_kind::iret, [this](cpu_regs& r) { return int21(r); }, "DOS INT 21h");
  m_.place_gate(
      dos_code_seg, off_int20, gate_kind::iret,
      [this](cpu_regs& r) {
        caller_flags_ = m_.frame_flags(r);
        end_process(0, false, 0);
        return gate_result::ret;
      },
      "DOS INT 20h");
  m_.place_gate(
      dos_code_seg, off_int2f, gate_kind::iret, [this](cpu_regs& r) { return int2f(r); }, "DOS INT 2Fh end of chain");
  int2f_off_ = off_int2f;
  m_.place_gate(
      dos_code_seg, off_int25, gate_kind::retf, [this](cpu_regs& r) { return int25(r); }, "DOS INT 25h");
  m_.set_vector(0x25, dos_code_seg, off_int25);
  m_.set_vector(0x21, dos_code_seg, off_int21);
  m_.set_vector(0x20, dos_code_seg, off_int20);
  m_.set_vector(0x2F, dos_code_seg, off_int2f);
  m_.set_trap(dos_code_seg, off_trap);

  build_records();
  build_arena();
  m_.allow_writes(cds(0), cds(lastdrive()), "CDS");
  m_.allow_writes(sda(), sda() + sda_size(), "SDA");
  m_.allow_writes(lin(sft_seg, 0), sft(sft_count()), "SFT");
  m_.allow_writes(lin(dos_data_seg, dos_stack_bottom), lin(dos_data_seg, dos_stack_top) + 2, "DOS stack");
  sync_guard();
}

// ---------------------------------------------------------------- INT 21h

gate_result dos::int21(cpu_regs& r) {
  int21_log.push_back({r.ax(), r.bx(), r.cx(), r.dx()});
  const uint32_t indos = sda() + 1;
  m_.wr8(indos, uint8_t(m_.rd8(indos) + 1));
  // A redirector may itself call DOS while DOS serves a call: the caller's
  // flags are restored with InDOS on the way out.
  struct leave {
    machine& m;
    uint32_t at;
    uint16_t& flags;
    uint16_t saved;
    ~leave() {
      m.wr8(at, uint8_t(m.rd8(at) - 1));
      flags = saved;
    }
  } guard{m_, indos, caller_flags_, caller_flags_};
  caller_flags_ = m_.frame_flags(r);
  // The DOS 4 records point SDA 264h at the caller's registers; a call a
  // redirector makes from inside DOS keeps its caller's frame.
  if (dos4_layout() && m_.rd8(indos) == 1) write_frame(r);

  auto ok = [&] { succeed(r); };
  const uint32_t dta_at = sda_field("dta");

  switch (r.ah()) {
    case 0x00:
      end_process(0, false, 0);
      break;
    case 0x02:  // display the character in DL; AL is the character
      console += char(r.dx());
      r.set_al(uint8_t(r.dx()));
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
    case 0x0D:  // disk reset: the redirector flushes too
      redirect(0x20, r);
      break;
    case 0x0E:  // select drive; AL = the number of drives either way
      if (drive_valid(uint8_t(r.dx()))) m_.wr8(sda_field("cur_drive"), uint8_t(r.dx()));
      r.set_al(uint8_t(lastdrive()));
      break;
    case 0x0F:
      fcb_open(r);
      break;
    case 0x11:
    case 0x12:
      fcb_find(r, r.ah() == 0x12);
      break;
    case 0x19:
      r.set_al(uint8_t(current_drive()));
      break;
    case 0x1A:
      put_far(dta_at, r.ds, r.dx());
      break;
    case 0x25:
      m_.set_vector(r.al(), r.ds, r.dx());
      break;
    case 0x2F:
      r.es = m_.rd16(dta_at + 2);
      r.set_bx(m_.rd16(dta_at));
      break;
    case 0x30:
      r.set_al(cfg_.major), r.set_ah(cfg_.minor);
      r.set_bx(cfg_.major >= 5 ? (freedos() ? 0xFD00 : 0xFF00) : 0);
      r.set_cx(0);
      break;
    case 0x31:
      end_process(r.al(), true, r.dx());
      break;
    case 0x35:
      r.es = m_.vector_seg(r.al());
      r.set_bx(m_.vector_off(r.al()));
      break;
    case 0x36:
      disk_free(r);
      break;
    case 0x3B:
      chdir(r);
      break;
    case 0x39:
      path_write(r, 0x03);
      break;
    case 0x3A:
      path_write(r, 0x01);
      break;
    case 0x41:
      path_write(r, 0x13);
      break;
    case 0x56:
      path_write(r, 0x11);
      break;
    case 0x3C:
    case 0x5B:
      path_write(r, 0x17);
      break;
    case 0x3D:
      open(r, r.ds, r.dx(), r.al(), false);
      break;
    case 0x3E:
      close(r);
      break;
    case 0x3F:
      read(r);
      break;
    case 0x42:
      seek(r);
      break;
    case 0x43:
      getattr(r);
      break;
    case 0x44:
      ioctl(r);
      break;
    case 0x45:
      dup(r);
      break;
    case 0x46:
      dup2(r);
      break;
    case 0x47:
      getcwd(r);
      break;
    case 0x48: {
      // The strategy of 5801h: with the upper blocks linked, 40h takes them
      // only, 80h tries them first; otherwise conventional memory only.
      const uint8_t fit = uint8_t(strategy_ & 3);
      const bool linked = umb_linked_ && has_upper();
      uint16_t s = 0;
      if (linked && (strategy_ & 0xC0)) s = alloc_fit(r.bx(), current_psp(), true, fit);
      if (!s && !(linked && (strategy_ & 0x40))) s = alloc_fit(r.bx(), current_psp(), false, fit);
      if (s) {
        r.set_ax(s);
        ok();
      } else {
        uint16_t big = linked && (strategy_ & 0xC0) ? largest_free(true) : 0;
        if (!(linked && (strategy_ & 0x40))) big = std::max(big, largest_free());
        r.set_bx(big);
        fail(r, e_memory);
      }
      break;
    }
    case 0x49: {
      auto b = block_mcb(r.es);
      if (!free_block(r.es)) {
        fail(r, e_block);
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
      } else {
        // A program gives back a block it no longer needs (a resident
        // program its environment): the next program may use it at once.
        fill_given_back(r.es, b->paras);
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
        fail(r, e);
      }
      break;
    }
    case 0x4C:
      end_process(r.al(), false, 0);
      break;
    case 0x4E:
      find_first(r);
      break;
    case 0x4F:
      find_next(r);
      break;
    case 0x52:
      r.es = dos_data_seg;
      r.set_bx(lol_off);
      break;
    case 0x57:
      // Extended attributes (AL 2 to 4) came with DOS 4.0: MS-DOS 4.x asks
      // the redirector for a remote file; FreeDOS answers them itself, and
      // fails. Date and time (AL 0, 1) the rig does not provide.
      if (r.al() >= 2 && r.al() <= 4 && (msdos4() || freedos())) {
        if (freedos()) {
          fail(r, e_function);
        } else {
          ext_attr(r);
        }
      } else {
        if (on_missing_function) on_missing_function(r.ax());
        r.set_al(0);
      }
      break;
    case 0x58:
      memory_strategy(r);
      break;
    case 0x59: {  // extended error: code, class, action, locus
      const uint16_t e = last_error_;
      r.set_ax(e);
      uint8_t cls = 13, action = 4, locus = 1;  // unknown, abort, unknown
      if (e == 0)
        cls = 0, action = 0, locus = 0;
      else if (e == e_file || e == e_path || e == e_no_more || e == e_drive)
        cls = 8, action = 3, locus = 2;
      else if (e == e_handles || e == e_memory)
        cls = 1, action = 4, locus = 1;
      else if (e == e_denied || e == e_access)
        cls = 3, action = 3, locus = 2;
      else if (e == e_handle || e == e_function)
        cls = 7, action = 4, locus = 1;
      r.set_bx(uint16_t(cls << 8 | action));
      r.set_cx(uint16_t((r.cx() & 0x00FF) | locus << 8));
      break;
    }
    case 0x5D:
      if (r.al() == 0x06) {
        r.ds = dos_data_seg;
        r.set_si(sda_off);
        r.set_cx(sda_size());
        r.set_dx(dos4_layout() ? sda_always4 : sda_always3);
        ok();
      } else {
        fail(r, e_function);
      }
      break;
    case 0x60:
      truename(r);
      break;
    case 0x68:
      commit(r);
      break;
    case 0x71:  // long names: none without the Windows GUI; FreeDOS hands two to the redirector
      if (cfg_.major >= 7 || freedos()) {
        long_name_call(r);
      } else {
        if (on_missing_function) on_missing_function(r.ax());
        r.set_al(0);
      }
      break;
    case 0x73:
      // FAT32 free space (7303h) on the kernels that have it; FAT32 absolute
      // read (7305h), which DOS answers for any disk.
      if (r.al() == 0x03 && (fat32_kernel() || freedos())) {
        fat32_free(r);
      } else if (r.al() == 0x05) {
        ext_abs_read(r);
      } else {
        if (on_missing_function) on_missing_function(r.ax());
        r.set_al(0);
      }
      break;
    case 0x6C:
      // Extended open came with DOS 4; its fields are in the DOS 4 SDA only.
      if (r.al() == 0x00 && dos4_layout()) {
        open(r, r.ds, r.si(), uint8_t(r.bx()), true);
      } else {
        if (on_missing_function) on_missing_function(r.ax());
        r.set_al(0);
      }
      break;
    default:  // not provided: AL = 0, as DOS answers
      if (on_missing_function) on_missing_function(r.ax());
      r.set_al(0);
      break;
  }
  return gate_result::ret;
}

void dos::fail(cpu_regs& r, uint16_t code, std::initializer_list<uint8_t> listed) {
  last_error_ = code;
  uint16_t out = code;
  if (listed.size() && !freedos() && std::find(listed.begin(), listed.end(), code) == listed.end())
    out = *(listed.end() - 1);
  r.set_ax(out);
  m_.set_frame_cf(r, true);
}

void dos::put_far(uint32_t at, uint16_t seg, uint16_t off) { m_.wr16(at, off), m_.wr16(at + 2, seg); }
void dos::put_far_lin(uint32_t at, uint32_t linear) { put_far(at, uint16_t(linear >> 4), uint16_t(linear & 0xF)); }

// ---------------------------------------------------------------- INT 25h

// Absolute disk read, AL = drive (0 = A); it returns with RETF, the caller's
// flags left on the stack, CF and AX (AL the driver's error code) live. The
// rig's drives have no sectors: a network drive is refused as "unknown
// unit", a local one is not ready. MS-DOS 4.x tells a network drive by the
// header at CDS+52h; a network letter without one it takes for a local
// drive and reads its drive parameter block through CDS+45h, which a
// redirected letter leaves null: the real machine hangs there (CHKDSK), so
// the rig stops the run and says so.
gate_result dos::int25(cpu_regs& r) {
  const int drive = r.al();
  r.set_cf(true);
  if (fat_disk* d = disk_of(drive)) {
    // DOS reads a FAT32 disk by 7305h only; INT 25h fails as for an unknown
    // medium.
    if (d->geometry().bits == 32) {
      r.set_ax(0x0207);
      return gate_result::ret;
    }
    // CX sectors from DX to DS:BX, or with CX = FFFFh the packet at DS:BX
    // (sector, 32 bits; count; buffer), as for a disk above 32 MiB.
    uint32_t start = r.dx(), buf = lin(r.ds, r.bx());
    uint16_t count = r.cx();
    if (count == 0xFFFF) {
      uint32_t pk = buf;
      start = m_.rd32(pk), count = m_.rd16(pk + 4), buf = m_.rd_far(pk + 6);
    }
    uint16_t st = abs_read(drive, start, count, buf, false);
    r.set_cf(st & 0x8000);
    r.set_ax(st & 0x8000 ? uint16_t(0x0800 | (st & 0xFF)) : 0);
    return gate_result::ret;
  }
  if (!drive_valid(drive) || drive_seen_remote(drive)) {
    r.set_ax(0x0001);
    return gate_result::ret;
  }
  const uint32_t e = cds(drive);
  if ((m_.rd16(e + cds_flags) & cds_network) && m_.rd32(e + cds_dpb) == 0)
    throw guest_fault("INT 25h on drive " + std::string(1, char('A' + drive)) +
                      ": MS-DOS 4.x takes the network letter for a local drive (no remote header at CDS+52h) and "
                      "reads its drive parameter block through the null pointer at CDS+45h; the machine hangs");
  r.set_ax(0x8002);
  return gate_result::ret;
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
