// CD-ROM device drivers of the simulated PC: a character device header in
// memory with strategy and interrupt entries (host gates), serving IOCTL
// input and READ LONG from the disc in each unit. Every request is logged.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rig/core/machine.h"
#include "rig/images/disc.h"

namespace rig {

// One logged request, decoded.
struct cd_request {
  uint8_t unit = 0;
  uint8_t command = 0;
  uint8_t ioctl_code = 0;  // IOCTL input: byte 0 of the control block
  uint8_t track = 0;       // IOCTL input 0Bh: the track asked for (byte 1 of the block)
  uint8_t addr_mode = 0;   // READ LONG
  uint8_t data_mode = 0;
  uint32_t start = 0;     // READ LONG: first sector (absolute, after MSF conversion)
  uint16_t count = 0;     // READ LONG: sectors; IOCTL: bytes
  uint32_t transfer = 0;  // linear transfer address
  uint16_t status = 0;    // what the driver answered
  bool operator==(const cd_request&) const = default;
};

// A request the test wants failed. Faults are tried in list order after the
// unit's before_request hook has run; the first one that matches and has
// times left answers the request with 8100h | error. Its times count down to
// 0 and it stays in the list.
struct cd_fault {
  std::function<bool(const cd_request&)> match;  // which requests
  uint8_t error = 0x02;                          // low byte of the status (02h not ready)
  int times = 1;                                 // how many matching requests fail; -1 = all
  bool write_block = false;                      // IOCTL: still write the control block
  uint16_t extra_status = 0;                     // bits ORed into the status as well (0200h: busy)
  // READ LONG only, when 0 or more: a short transfer. The driver writes the
  // first short_sectors sectors of the request (at most as many as asked
  // for), stores that number in the request's count field, and answers with
  // the status above, or with plain "done" when short_success is set.
  int short_sectors = -1;
  bool short_success = false;
};

// What the drive takes for each request, in simulated time (the machine's
// clock, rig/core/clock.h). A READ LONG that does not start where the last
// read of the unit ended seeks first: the distance in sectors times
// seek_us_per_1000 / 1000, kept between seek_min_us and seek_max_us; then
// the sectors arrive at bytes_per_second. A read that transfers nothing, an
// IOCTL and any other request cost request_us, a round trip of a command to
// the drive. A disc put in or taken out takes tray_us.
struct drive_timing {
  uint64_t request_us = 1'000;
  uint64_t seek_us_per_1000 = 1'000;
  uint64_t seek_min_us = 10'000;
  uint64_t seek_max_us = 150'000;
  uint64_t bytes_per_second = 1'228'800;  // 8x: 8 times 75 sectors of 2048 bytes a second
  uint64_t tray_us = 2'000'000;
};

enum class media_report : uint8_t { unchanged = 0x01, dont_know = 0x00, changed = 0xFF };

// How a unit's driver reports a disc change, modelled on what real drivers
// answer on an emulated drive.
//   plain      the media-changed query answers "changed" once; every request
//              is served at once (the rig's own driver).
//   real       the query answers "don't know" once; the first READ LONG after
//              a disc is put in answers 02h (not ready: the drive spins up),
//              the next one 0Fh (invalid disk change), the reads after it
//              succeed; device status has no audio or Red Book bits, and the
//              audio IOCTLs (0Ah, 0Bh) answer 03h (unknown command).
//   never_ready as plain until a disc is taken out or put in; from then on
//              the driver answers every request but device status and the
//              media query with 02h until a test clears cd_unit::stuck
//              (meanwhile its media query answers "changed" every time and
//              its device status reports a disc, as it last saw the drive);
//              cleared, it answers the first reads of a disc put in as real.
enum class change_model : uint8_t { plain, real, never_ready };

class cd_unit {
 public:
  // The disc in the drive; empty = no disc. Once the driver has served a
  // request the next media-changed query answers "changed"; before that
  // (while the PC boots) the driver, like one that looks at its discs when
  // it is loaded, counts the disc as known and answers "unchanged". Both
  // take the tray's time on the machine's clock (nothing when the unit
  // belongs to no driver).
  void insert(std::shared_ptr<const disc> d);
  void eject();
  bool booted = false;  // set by the driver at its first request
  bool door_open = false;
  std::shared_ptr<const disc> disc_in;
  // How the next media-changed query answers: set by insert/eject to changed
  // after boot; after one query it returns to the steady answer.
  std::optional<media_report> next_media;
  media_report steady_media = media_report::unchanged;
  // How this unit's driver reports a change (see change_model).
  change_model model = change_model::plain;
  // READ LONGs still to fail after a disc was put in (real, never_ready): 2
  // answers 02h, 1 answers 0Fh.
  int settling = 0;
  // never_ready: a disc has been changed and the driver answers 02h.
  bool stuck = false;
  // Called before every request of this unit: lets a test change the disc
  // between any two requests.
  std::function<void(cd_unit&, const cd_request&)> before_request;
  // Bits ORed into every device-status answer (the driver itself sets
  // door open 0, unlocked 1, audio 4, Red Book 9 and no disc 11).
  uint32_t status_extra = 0;
  // Where the last READ LONG of this unit ended: a read starting elsewhere
  // seeks.
  uint32_t head = 0;
  sim_clock* clock = nullptr;
  const drive_timing* timing = nullptr;
};

// What the driver answers: device status sets bit 11 (no disc) when the unit
// is empty or its door is open; audio disc and track information and READ
// LONG then fail with 02h (not ready); a track that is not on the disc, or a
// sector outside every data track, fails with 08h (sector not found), and a
// READ LONG that fails writes no sector at all. Raw reads (data mode 1) and
// addressing modes above 1 fail with 03h. The IOCTL byte count at offset 18
// is rewritten with the bytes transferred, never more than it asked for.
class cdrom_driver {
 public:
  // Places the device header (attribute C800h: character device, IOCTL,
  // open/close) at seg:0000 with its two gates behind it. The caller links
  // it into DOS's device chain.
  cdrom_driver(machine& m, uint16_t seg, std::string name, int units);
  static constexpr uint16_t paras_needed = 4;  // header, gates, spare

  const std::string& name() const { return name_; }
  uint16_t header_seg() const { return seg_; }
  uint16_t header_off() const { return 0; }
  uint32_t header_lin() const;
  int unit_count() const { return int(units_.size()); }
  cd_unit& unit(int i) { return units_.at(size_t(i)); }

  std::vector<cd_request> log;
  std::vector<cd_fault> faults;
  // The drive model: what each request costs on the machine's clock.
  drive_timing timing;
  // The cost of one request to a unit, by the model: sectors is how many
  // a READ LONG transferred.
  uint64_t cost_ns(const cd_unit& u, const cd_request& q, uint32_t sectors) const;
  // Counts of logged requests, for tests and benchmarks.
  size_t count(uint8_t command, int unit = -1) const;
  size_t reads(int unit = -1) const { return count(128, unit); }

  // Knobs that spoil the answer to IOCTL input 00h (device header address):
  // transfer only this many bytes of the 5-byte block (-1: all that were
  // asked for), or answer the address 0000:0000.
  int header_bytes = -1;
  bool header_null = false;
  // On unless a test turns it off: when set (and the machine's write guard
  // is on), data the driver would
  // write outside the machine's allowed write ranges stops the run with a
  // guest_fault naming the request: a wrong transfer address shows up at
  // once instead of corrupting memory quietly.
  bool guard_transfers = true;
  // When set, the driver leaves bytes of its own in every request header it
  // answers, as one that keeps its queue there may: the reserved bytes 5 to
  // 12 and byte 13 (READ LONG's addressing mode) become FFh.
  bool scribble_header = false;

 private:
  void strategy(cpu_regs& r);
  void interrupt(cpu_regs& r);
  uint16_t serve(cd_unit& u, cd_request& q);
  uint16_t ioctl_input(cd_unit& u, cd_request& q);
  uint16_t read_long(cd_unit& u, cd_request& q);
  machine& m_;
  std::string name_;
  uint16_t seg_ = 0;
  uint32_t request_ = 0;  // ES:BX from the strategy call
  bool have_request_ = false;
  void put(uint32_t at, const void* src, size_t n, const cd_request& q);
  std::vector<cd_unit> units_;
};

}  // namespace rig
