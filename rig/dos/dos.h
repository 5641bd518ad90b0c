// A DOS kernel stand-in: the records a network redirector works on (List of
// Lists, SDA, CDS, SFT), the device chain, a memory arena of MCBs, PSPs, the
// INT 21h services that a CD-ROM redirector's start-up and removal use, the
// file API that hands the work for a network drive to the redirector (INT 2Fh
// AX=11xxh) as DOS does, and DOS's own INT 2Fh handler at the end of the
// multiplex chain.
//
// The code is split by concern: dos.cpp (set-up, INT 21h / INT 2Fh dispatch),
// records.cpp (LoL, SDA, CDS, SFT, devices), memory.cpp (arena, processes),
// names.cpp (qualification), files.cpp (handles and files), search.cpp (find
// first/next, FCB find), redirect.cpp (the redirector call itself).
//
// Two kernel layouts are modelled as tables of offsets: the DOS 3 layout
// (3.30, 3.31; also used for the older versions a program must refuse) and
// the DOS 4 layout (4.00 and later).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rig/core/machine.h"
#include "rig/core/memmap.h"

namespace rig {

enum class kernel_flavour { msdos, freedos };

struct dos_config {
  uint8_t major = 6, minor = 22;
  // LASTDRIVE=: the CDS entries A..lastdrive (raised to C, as DOS does); 0,
  // none in CONFIG.SYS: A..E, and from DOS 7 on 32 entries, of which only
  // the first 26 are letters.
  char lastdrive = 0;
  kernel_flavour flavour = kernel_flavour::msdos;
  uint8_t files = 30;  // SFT entries (FILES=), limited to what fits at memmap::sft_seg
  // DOS=UMB: upper memory blocks of this many KiB above A000h (DOS 5 and
  // later; 0: none), linked into the arena behind DOS's "SC" block, unlinked
  // at boot.
  uint16_t umb_kib = 0;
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
  bool resident = false;    // INT 21h 31h
  uint16_t kept_paras = 0;  // DX of 31h
  uint16_t psp = 0;         // the process that ended
};

// A character device of the chain whose strategy and interrupt entries are
// host gates. By default it answers "done" to open (0Dh) and close (0Eh) and
// "unknown command" (8103h) to everything else; a test may set `answer` to
// serve requests itself (it returns the status word to store).
struct char_device {
  uint16_t seg = 0, off = 0;  // the header
  std::string name;
  uint16_t attribute = 0;
  uint32_t request = 0;           // linear ES:BX of the last strategy call
  std::vector<uint8_t> commands;  // command code of every request, in order
  std::function<uint16_t(machine&, uint32_t request)> answer;
  uint32_t header() const { return lin(seg, off); }
};

class fat_disk;

class dos {
 public:
  dos(machine& m, dos_config cfg);
  dos(const dos&) = delete;
  dos& operator=(const dos&) = delete;

  machine& mach() { return m_; }
  const dos_config& config() const { return cfg_; }
  // FreeDOS keeps the DOS 4 records whatever version it reports (3.31
  // included); MS-DOS 3.x has the DOS 3 records.
  bool dos4_layout() const { return cfg_.major >= 4 || cfg_.flavour == kernel_flavour::freedos; }
  uint8_t cds_size() const { return dos4_layout() ? 88 : 81; }
  uint8_t sft_entry_size() const { return dos4_layout() ? 0x3B : 0x35; }

  // Records
  uint32_t lol() const { return lin(memmap::dos_data_seg, memmap::lol_off); }
  uint32_t sda() const { return lin(memmap::dos_data_seg, memmap::sda_off); }
  uint16_t sda_size() const;  // CX of 5D06h: the whole area
  // Linear address of an SDA field of this layout: "dta", "psp", "ret_code",
  // "cur_drive", "fn1", "fn2", "search", "found", "fcb_name", "srch_attr",
  // "open_mode", "cur_sft", "cur_cds", "file_offset"; DOS 4 layout only:
  // "ext_action", "ext_attr", "ext_mode". Throws std::out_of_range for a name
  // the layout does not have.
  uint32_t sda_field(const char* name) const;
  std::optional<uint16_t> sda_offset(std::string_view name) const;  // from the SDA start
  uint32_t cds(int drive) const;                                    // entry of drive n (0 = A)
  int lastdrive() const;                                            // number of CDS entries
  uint32_t sft(int index) const;                                    // SFT entry n
  int sft_count() const;                                            // entries in the SFT table
  std::vector<uint8_t> snapshot_cds() const;                        // all CDS bytes
  std::vector<uint8_t> snapshot_sft() const;                        // the SFT table with its header
  std::vector<uint8_t> snapshot_ivt() const;

  // Devices: a header in memory linked into the chain after NUL.
  void add_device(uint16_t seg, uint16_t off);
  // Finds a character device by its 8-byte name (blank padded, case-insensitive
  // match as DOS does); returns the header's linear address or 0.
  uint32_t find_device(const std::string& name) const;
  // Paragraphs for a driver "loaded from CONFIG.SYS", below the arena. Throws
  // when driver space is used up.
  uint16_t alloc_driver_space(uint16_t paras);
  // A simple character device (attribute bit 15 is always set) in driver
  // space, linked into the chain.
  char_device& add_char_device(const std::string& name, uint16_t attribute);
  // A plain file on C: that 3Dh opens by this exact name (case-insensitive),
  // so a name can open without being a device. With the read-only attribute
  // (01h) it answers as a read-only file of a FAT disk: an open for writing
  // (access 1 or 2) is refused with 5.
  void add_local_file(const std::string& name, uint8_t attr = 0);
  // A FAT disk on a local drive (C: as a rule): its block device driver in
  // driver space, linked into the device chain, and its drive parameter
  // block in the List of Lists chain and at the drive's CDS +45h. DOS's
  // file calls on the drive then find and read its files, INT 25h and INT
  // 21h 7305h read its sectors (from the image itself, as DOS's own buffers
  // would), 0Dh flushes. The disk must outlive the dos.
  void add_disk(int drive, fat_disk& d);
  fat_disk* disk_of(int drive) const;
  uint32_t dpb_of(int drive) const;  // linear address of its DPB, 0 for none
  // Each absolute read of a disk: INT 25h or 7305h (ext), in order.
  struct disk_read {
    int drive;
    uint32_t start;
    uint16_t count;
    bool ext;
  };
  std::vector<disk_read> disk_read_log;
  // Whether a drive counts as a network drive for 4409h, generic IOCTL and
  // INT 25h: MS-DOS 4.x asks the header that CDS +52h points at, the others
  // the CDS network flag.
  bool drive_seen_remote(int drive) const;

  // Arena
  std::vector<mcb_info> arena() const;
  // The whole arena: the conventional blocks and, when DOS has upper memory,
  // the upper ones behind the "SC" block, whatever the link state.
  // Allocates like INT 21h 48h with first fit in conventional memory (or, with
  // upper, in the upper blocks); returns the block segment or 0. Owner 0
  // makes the block its own owner (a PSP block).
  uint16_t alloc(uint16_t paras, uint16_t owner, bool upper = false);
  uint16_t largest_free(bool upper = false) const;
  bool has_upper() const { return cfg_.umb_kib != 0; }
  bool upper_linked() const { return umb_linked_; }
  uint16_t strategy() const { return strategy_; }
  bool free_block(uint16_t block_seg);
  // Resizes like INT 21h 4Ah. On failure *max_out (if given) is the largest
  // size possible, or 0 for a block that is not in the arena.
  bool resize(uint16_t block_seg, uint16_t paras, uint16_t* max_out = nullptr);
  // Every byte of memory that a program gives back while it goes resident
  // (the rest of its PSP block beyond the kept paragraphs, and a block it
  // frees that is not its own PSP block, such as its environment) is filled
  // with this byte, as if the next program had already used it: a resident
  // part that still reads its start-up code or data finds this instead.
  static constexpr uint8_t given_back_fill = 0xF6;
  // Name of the write-guard range of an allocated block ("block 1A2B").
  static std::string block_range_name(uint16_t block_seg);
  // Name of the range a running .COM process may write beside its blocks:
  // its own 64 KiB segment (within the block it was given), until it ends.
  static std::string process_range_name(uint16_t psp);
  // Name of the range of a PSP block that its own code freed (49h with ES =
  // the current PSP, as a resident program does when it removes itself): it
  // stays writable until DOS next gives out memory.
  static std::string retiring_range_name(uint16_t psp);

  // Processes: builds an environment block and a PSP in the largest free block
  // (as DOS does for a .COM program), with the command tail exactly as given
  // (COMMAND.COM passes the blank after the program name); makes it the
  // current PSP. Returns the PSP segment, or 0 when memory is short. The
  // caller loads the image at PSP:0100.
  // With high (LH), the PSP block is the largest free upper block when one
  // holds a PSP and a few bytes, as LOADHIGH does; else conventional memory.
  uint16_t create_process(const std::string& program_path, const std::string& tail, bool high = false);
  uint16_t shell_psp() const { return shell_psp_; }
  uint16_t current_psp() const;
  void set_current_psp(uint16_t psp);
  process_end last_end() const { return end_; }
  void clear_end() { end_ = {}; }
  // Called when a process ends (4Ch, 31h, INT 20h). A normal end closes its
  // handles and frees all its blocks; staying resident shrinks the PSP block
  // to keep_paras (at least 6), fills what it gave back with given_back_fill
  // and, as DOS does, leaves its other blocks and its open handles alone.
  // Restores the parent PSP, records the end, stops
  // the run. Ending the shell itself only records the end.
  void end_process(uint8_t code, bool resident, uint16_t keep_paras);

  // Console (standard output of every process)
  std::string console;
  // Every INT 21h call made by guest code or the program, for tests.
  struct int21_call {
    uint16_t ax, bx, cx, dx;
  };
  std::vector<int21_call> int21_log;
  // Every call that reached DOS's own INT 2Fh handler.
  std::vector<int21_call> int2f_log;
  // Every redirector call DOS made (INT 2Fh AX=11xxh from the file API), in
  // order, whoever answered it.
  struct redir_call {
    uint16_t ax_in, ax_out;
    bool cf_in, cf_out;
    uint16_t es, di;  // as DOS passed them
  };
  std::vector<redir_call> redir_log;
  // What INT 21h does with a function this kernel does not provide. Unset,
  // the call returns with AL = 0, as DOS answers; a host that runs guest
  // programs sets it to end the program instead (it throws a guest_fault
  // naming the function, which stops the run).
  std::function<void(uint16_t ax)> on_missing_function;
  // The code INT 21h 59h reports: the last error of a DOS call, before MS-DOS
  // remapped it into the function's listed codes.
  uint16_t last_error() const { return last_error_; }

  // The end of the INT 2Fh chain.
  uint16_t int2f_seg() const { return memmap::dos_code_seg; }
  uint16_t int2f_off() const { return int2f_off_; }

  // A caller's stack and buffers in the shell's block, for host-initiated
  // calls (a test acting as an application).
  uint16_t caller_seg() const { return shell_psp_; }
  uint16_t caller_sp() const { return 0xFFF0; }
  uint32_t caller_buffer() const { return lin(shell_psp_, 0x1000); }  // 32 KiB free for tests

 private:
  struct jft_ref {
    uint32_t at;  // linear address of the JFT
    uint16_t size;
  };
  void build_records();
  void build_arena();
  char_device& place_device(uint16_t seg, uint16_t off, uint16_t strat, uint16_t intr, const std::string& name,
                            uint16_t attribute);
  bool device_far(const std::string& name8, uint16_t* seg, uint16_t* off) const;
  void device_request(uint16_t seg, uint16_t off, uint8_t length, uint8_t command, uint32_t transfer, uint16_t count);
  gate_result int21(cpu_regs& r);
  gate_result int2f(cpu_regs& r);
  gate_result int25(cpu_regs& r);
  bool freedos() const { return cfg_.flavour == kernel_flavour::freedos; }
  bool msdos4() const { return !freedos() && cfg_.major == 4; }
  // The INT 21h caller's register frame of the DOS 4 records (SDA 264h).
  uint32_t frame() const;
  void write_frame(const cpu_regs& r);
  // The redirector call: INT 2Fh AX=11xxh with the registers of c, on DOS's
  // own stack, with the caller's flags (FreeDOS: CF set), a stack word pushed
  // before and popped after when given. Logged in redir_log.
  cpu_regs redirect(uint8_t fn, cpu_regs c, std::optional<uint16_t> word = std::nullopt);
  // Error answers: CF and AX in the caller's frame, the original code kept
  // for 59h. With `listed`, MS-DOS maps a code not in the list into its last.
  void fail(cpu_regs& r, uint16_t code, std::initializer_list<uint8_t> listed = {});
  void succeed(cpu_regs& r) { m_.set_frame_cf(r, false); }
  void put_far(uint32_t at, uint16_t seg, uint16_t off);
  void put_far_lin(uint32_t at, uint32_t linear);  // as seg:off with the offset 0-Fh
  uint16_t sft_off(uint32_t e) const { return uint16_t(e - lin(memmap::sft_seg, 0)); }

  // Names (names.cpp)
  struct qualified {
    uint16_t error = 0;  // DOS error, 0 = qualified
    int drive = -1;
    bool remote = false;  // CDS flag 8000h: the redirector's drive
    bool device = false;  // a character device of the chain
    uint16_t dev_seg = 0, dev_off = 0;
    std::string as_given;  // the caller's string
    std::string name;      // the qualified name (also in the first filename buffer)
    bool wild() const { return name.find_first_of("?*") != std::string::npos; }
  };
  bool drive_valid(int drive) const;
  bool drive_remote(int drive) const;
  int current_drive() const;
  // Reads the caller's name at seg:off and qualifies it: for a network drive
  // through 1123h first, then by DOS's own rules; a device name never reaches
  // the redirector. Sets the SDA's current CDS.
  qualified qualify(uint16_t seg, uint16_t off, const cpu_regs& r);
  uint16_t own_qualify(int drive, const std::string& rest, std::string* out) const;
  void store_fn1(const std::string& name);

  // Disks (disk.cpp)
  struct disk_slot {
    int drive;
    fat_disk* disk;
    uint32_t dpb;
  };
  std::vector<disk_slot> disks_;
  std::map<int, std::vector<uint8_t>> disk_files_;  // SFT index: the open file's bytes
  bool open_disk_file(cpu_regs& r, const qualified& q, uint8_t mode, int handle, int slot);
  void read_disk_file(cpu_regs& r, uint32_t e);
  // Reads count sectors from start into the linear buffer; the driver's
  // status (0100h done, 8108h beyond the disk).
  uint16_t abs_read(int drive, uint32_t start, uint16_t count, uint32_t buf, bool ext);
  void ext_abs_read(cpu_regs& r);
  // Handles and files (files.cpp)
  // The SFT entry behind a handle of the current process, or 0.
  uint32_t handle_sft(uint16_t handle) const;
  int free_handle(uint16_t psp) const;
  int free_sft() const;
  void open(cpu_regs& r, uint16_t name_seg, uint16_t name_off, uint8_t mode, bool extended);
  void open_local(cpu_regs& r, const qualified& q, uint8_t mode, int handle, int slot);
  void close(cpu_regs& r);
  void read(cpu_regs& r);
  void seek(cpu_regs& r);
  void dup(cpu_regs& r);
  void dup2(cpu_regs& r);
  void commit(cpu_regs& r);
  void ioctl(cpu_regs& r);
  void drive_ioctl(cpu_regs& r);
  void ext_attr(cpu_regs& r);
  uint16_t close_handle(uint16_t psp, uint16_t handle);
  // Path calls (files.cpp)
  void chdir(cpu_regs& r);
  // 39h, 3Ah, 41h, 56h, 3Ch, 5Bh, 4301h: the calls that would change a
  // drive; on a redirected one each is the redirector's (fn).
  void path_write(cpu_regs& r, uint8_t fn);
  void getattr(cpu_regs& r);
  void disk_free(cpu_regs& r);
  // The calls DOS 7 kernels added (files.cpp): 7303h, and the 71xxh calls
  // without a long-name API behind them.
  bool fat32_kernel() const;
  void fat32_free(cpu_regs& r);
  void long_name_call(cpu_regs& r);
  void getcwd(cpu_regs& r);
  void truename(cpu_regs& r);
  // Searches (search.cpp)
  void find_first(cpu_regs& r);
  void find_next(cpu_regs& r);
  void fcb_find(cpu_regs& r, bool next);
  void fcb_open(cpu_regs& r);
  void found_to_dta(uint32_t dta);
  jft_ref jft(uint16_t psp) const;
  std::optional<mcb_info> block_mcb(uint16_t block_seg) const;
  uint8_t resize_block(uint16_t block_seg, uint16_t paras, uint16_t* max_out);
  void coalesce();
  // One fit (0 first, 1 best, 2 last) in one part of the arena.
  uint16_t alloc_fit(uint16_t paras, uint16_t owner, bool upper, uint8_t fit);
  void memory_strategy(cpu_regs& r);
  uint16_t arena_top() const;
  void fill_given_back(uint16_t seg, uint16_t paras);
  void set_mcb_name(uint16_t block_seg, const std::string& name);
  void write_psp(uint16_t psp, uint16_t parent, uint16_t env, const std::string& tail);
  void sync_guard();
  void drop_retiring();

  machine& m_;
  dos_config cfg_;
  int cds_entries_ = 0;             // the List of Lists count
  uint16_t caller_flags_ = 0x0202;  // FLAGS of the INT 21h caller being served
  uint16_t dos_sp_;                 // top of the free part of DOS's own stack
  uint16_t last_error_ = 0;
  uint16_t strategy_ = 0;    // 5800h/5801h: fit in bits 0-1, 40h upper only, 80h upper first
  bool umb_linked_ = false;  // 5802h/5803h
  uint16_t int2f_off_ = 0;
  uint16_t shell_psp_ = 0;
  uint16_t next_driver_seg_ = memmap::driver_seg;
  uint16_t con_seg_ = 0, con_off_ = 0;
  process_end end_;
  std::deque<char_device> devices_;
  struct local_file {
    std::string name;
    uint8_t attr;
  };
  std::vector<local_file> local_files_;
  std::vector<std::string> guarded_blocks_;  // names of the block ranges registered now
  std::vector<std::string> retiring_;        // PSP blocks freed by their own code
};

}  // namespace rig
