// A DOS kernel stand-in: the records a network redirector works on (List of
// Lists, SDA, CDS, SFT), the device chain, a memory arena of MCBs, PSPs, the
// INT 21h services that a CD-ROM redirector's start-up and removal use, and
// DOS's own INT 2Fh handler at the end of the multiplex chain.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rig/core/machine.h"
#include "rig/core/memmap.h"

namespace rig {

enum class kernel_flavour { msdos, freedos };

struct dos_config {
  uint8_t major = 6, minor = 22;
  char lastdrive = 'E';  // number of CDS entries: A..lastdrive
  kernel_flavour flavour = kernel_flavour::msdos;
};

struct mcb_info {
  uint16_t seg;    // the MCB's own segment; the block starts at seg + 1
  char type;       // 'M' or 'Z'
  uint16_t owner;  // PSP segment of the owner, 0 = free, 8 = DOS
  uint16_t paras;  // size of the block
  std::string name;
  bool operator==(const mcb_info&) const = default;
};

// What the last program run left.
struct process_end {
  bool ended = false;
  uint8_t code = 0;
  bool resident = false;   // INT 21h 31h
  uint16_t kept_paras = 0;  // DX of 31h
};

class dos {
 public:
  dos(machine& m, dos_config cfg);

  machine& mach() { return m_; }
  const dos_config& config() const { return cfg_; }
  bool dos4_layout() const { return cfg_.major >= 4; }
  uint8_t cds_size() const { return dos4_layout() ? 88 : 81; }
  uint8_t sft_entry_size() const { return dos4_layout() ? 0x3B : 0x35; }

  // Records
  uint32_t lol() const { return lin(memmap::dos_data_seg, memmap::lol_off); }
  uint32_t sda() const { return lin(memmap::dos_data_seg, memmap::sda_off); }
  uint32_t sda_field(const char* name) const;  // "dta", "psp", "fn1", "fn2", "search", "found", "srch_attr",
                                               // "open_mode", "cur_sft", "cur_cds", "ext_action", ...
  uint32_t cds(int drive) const;               // entry of drive n (0 = A)
  int lastdrive() const;                       // number of CDS entries
  uint32_t sft(int index) const;               // SFT entry n
  std::vector<uint8_t> snapshot_cds() const;   // all CDS bytes
  std::vector<uint8_t> snapshot_ivt() const;

  // Devices: a header in memory linked into the chain after NUL.
  void add_device(uint16_t seg, uint16_t off);
  // Finds a device by its 8-byte name (blank padded, case-insensitive match as
  // DOS does); returns the header's linear address or 0.
  uint32_t find_device(const std::string& name) const;
  // Paragraphs for a driver "loaded from CONFIG.SYS", below the arena.
  uint16_t alloc_driver_space(uint16_t paras);

  // Arena
  std::vector<mcb_info> arena() const;
  // Allocates like INT 21h 48h (first fit); returns the block segment or 0.
  uint16_t alloc(uint16_t paras, uint16_t owner);
  uint16_t largest_free() const;
  bool free_block(uint16_t block_seg);
  bool resize(uint16_t block_seg, uint16_t paras, uint16_t* max_out = nullptr);

  // Processes: builds an environment block and a PSP in the largest free block
  // (as DOS does for a .COM program), with the command tail; makes it the
  // current PSP. Returns the PSP segment; the block holds image_bytes at
  // PSP:0100.
  uint16_t create_process(const std::string& program_path, const std::string& tail);
  uint16_t shell_psp() const { return shell_psp_; }
  uint16_t current_psp() const;
  void set_current_psp(uint16_t psp);
  process_end last_end() const { return end_; }
  void clear_end() { end_ = {}; }
  // Called when a process ends (4Ch, 31h): frees or keeps its memory, closes
  // its handles, restores the parent PSP, records the end, stops the run.
  void end_process(uint8_t code, bool resident, uint16_t keep_paras);

  // Console (standard output of every process)
  std::string console;
  // Every INT 21h call made by guest code or the program, for tests.
  struct int21_call {
    uint16_t ax, bx, cx, dx;
  };
  std::vector<int21_call> int21_log;

  // The end of the INT 2Fh chain.
  uint16_t int2f_seg() const { return memmap::dos_code_seg; }
  uint16_t int2f_off() const { return int2f_off_; }

  // A caller's stack and buffers in the shell's block, for host-initiated
  // calls (a test acting as an application).
  uint16_t caller_seg() const { return shell_psp_; }
  uint16_t caller_sp() const { return 0xFFF0; }
  uint32_t caller_buffer() const { return lin(shell_psp_, 0x1000); }  // 32 KiB free for tests

 private:
  // see dos.cpp
  machine& m_;
  dos_config cfg_;
  uint16_t int2f_off_ = 0;
  uint16_t shell_psp_ = 0;
  uint16_t next_driver_seg_ = memmap::driver_seg;
  process_end end_;
};

}  // namespace rig
