// The CD-ROM device driver of the simulated PC.
//
// A character device header at seg:0000, the strategy and interrupt gates
// right behind it. The strategy entry keeps ES:BX; the interrupt entry
// decodes the request header there, carries the request out against the
// unit's disc and writes the status word (done bit always set; error bit
// and code on failure).
#include "rig/cdrom/cdrom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace rig {

namespace {
// These two constants sit in the high byte of the status word and leave the low byte for an error
// code, so the two parts are combined by OR: a read from an empty drive ends as 8000h | 02h |
// 0100h = 8102h.
constexpr uint16_t st_done = 0x0100;
constexpr uint16_t st_error = 0x8000;

constexpr uint8_t err_unknown_unit = 0x01;
constexpr uint8_t err_not_ready = 0x02;
constexpr uint8_t err_unknown_command = 0x03;
constexpr uint8_t err_sector_not_found = 0x08;
constexpr uint8_t err_disk_change = 0x0F;

constexpr uint8_t cmd_ioctl_input = 0x03;
constexpr uint8_t cmd_open = 0x0D;
constexpr uint8_t cmd_close = 0x0E;
constexpr uint8_t cmd_read_long = 0x80;

// Request header fields.
constexpr uint32_t rq_unit = 1, rq_command = 2, rq_status = 3;
// IOCTL input and READ LONG share the transfer pointer at 14 and the count at 18; the start sector
// and data mode are decoded for READ LONG alone.
constexpr uint32_t rq_transfer = 14, rq_count = 18, rq_start = 20, rq_data_mode = 24;
constexpr uint32_t rq_addr_mode = 13;

// Red Book address of a logical sector: frame, second, minute, 0.
uint32_t msf_dword(uint32_t lba) {
  // Logical sector 0 lies at 00:02:00, 150 frames in. Sector 16 gives a = 166, so minute 0, second
  // 2, frame 16, packed as 00000210h.
  uint32_t a = lba + 150;
  uint32_t m = a / 4500, s = a / 75 % 60, f = a % 75;
  return f | s << 8 | m << 16;
}

uint32_t msf_to_lba(uint32_t dw) {
  uint32_t f = dw & 0xFF, s = (dw >> 8) & 0xFF, m = (dw >> 16) & 0xFF;
  return m * 4500 + s * 75 + f - 150;
}
}  // namespace

namespace {
// What a unit's driver makes of a disc put in (has_disc) or taken out.
void note_change(cd_unit& u, bool has_disc) {
  // Before the first request next_media stays empty, so a disc put in by then gets the steady
  // answer and needs no settling reads.
  if (!u.booted) return;
  u.next_media = u.model == change_model::plain ? media_report::changed : media_report::dont_know;
  u.settling = u.model != change_model::plain && has_disc ? 2 : 0;
  if (u.model == change_model::never_ready) u.stuck = true;
}
}  // namespace

void cd_unit::insert(std::shared_ptr<const disc> d) {
  // Both pointers are null in a unit that no driver has adopted; the change then takes no
  // simulated time.
  if (clock && timing) clock->advance_us(timing->tray_us);
  disc_in = std::move(d);
  // Test disc_in, not d, which has been moved from. Inserting a null pointer therefore counts as
  // taking the disc out.
  note_change(*this, disc_in != nullptr);
}

void cd_unit::eject() {
  if (clock && timing) clock->advance_us(timing->tray_us);
  disc_in.reset();
  note_change(*this, false);
}

uint64_t cdrom_driver::cost_ns(const cd_unit& u, const cd_request& q, uint32_t sectors) const {
  if (q.command != cmd_read_long || !sectors) return timing.request_us * 1000;
  uint64_t ns = 0;
  if (q.start != u.head) {
    uint64_t distance = q.start > u.head ? q.start - u.head : u.head - q.start;
    uint64_t seek = distance * timing.seek_us_per_1000 / 1000;
    // std::clamp needs its upper bound to be no less than its lower one; the inner max ensures
    // that, and the minimum wins if the two settings are crossed.
    ns += std::clamp(seek, timing.seek_min_us, std::max(timing.seek_min_us, timing.seek_max_us)) * 1000;
  }
  uint64_t rate = timing.bytes_per_second ? timing.bytes_per_second : 1;
  ns += uint64_t(sectors) * 2048 * 1'000'000'000 / rate;
  return ns;
}

// The clamp on units runs before the checks in the body, so a negative count cannot turn into a
// huge vector size before the exception is thrown. The gates capture this, and the units point at
// the timing member, so the driver must stay at one address while either is in use.
cdrom_driver::cdrom_driver(machine& m, uint16_t seg, std::string name, int units)
    : m_(m), name_(std::move(name)), seg_(seg), units_(size_t(std::clamp(units, 0, 255))) {
  if (units < 0 || units > 255) throw std::invalid_argument("a CD-ROM driver serves 0 to 255 units");
  if (name_.empty() || name_.size() > 8) throw std::invalid_argument("device name must have 1 to 8 characters");
  uint32_t h = header_lin();
  // Clear the whole 64-byte area before filling it: the header takes 16h bytes, and the two 5-byte
  // gates follow at 16h and 1Bh, ending at 20h.
  for (uint32_t i = 0; i < paras_needed * 16u; ++i) m_.wr8(h + i, 0);
  constexpr uint16_t strategy_off = 0x16;
  constexpr uint16_t interrupt_off = strategy_off + gate_stub_size;
  // FFFF:FFFF marks the end of a device chain until the caller links the header in.
  m_.wr32(h + 0x00, 0xFFFFFFFFu);
  m_.wr16(h + 0x04, 0xC800);
  m_.wr16(h + 0x06, strategy_off);
  m_.wr16(h + 0x08, interrupt_off);
  for (size_t i = 0; i < 8; ++i) m_.wr8(h + 0x0A + uint32_t(i), uint8_t(i < name_.size() ? name_[i] : ' '));
  m_.wr16(h + 0x12, 0);
  m_.wr8(h + 0x14, 0);
  m_.wr8(h + 0x15, uint8_t(units));
  // Units hold a pointer to the timing rather than a copy, so later changes to it also apply to
  // tray times.
  for (cd_unit& u : units_) u.clock = &m_.clock, u.timing = &timing;
  m_.place_gate(
      seg_, strategy_off, gate_kind::retf,
      [this](cpu_regs& r) {
        strategy(r);
        return gate_result::ret;
      },
      name_ + " strategy");
  m_.place_gate(
      seg_, interrupt_off, gate_kind::retf,
      [this](cpu_regs& r) {
        interrupt(r);
        return gate_result::ret;
      },
      name_ + " interrupt");
}

uint32_t cdrom_driver::header_lin() const { return lin(seg_, 0); }

// A negative unit matches every unit. Requests answered with an error are counted too, as
// interrupt logs them like the others.
size_t cdrom_driver::count(uint8_t command, int unit) const {
  return size_t(std::count_if(log.begin(), log.end(), [&](const cd_request& q) {
    return q.command == command && (unit < 0 || q.unit == unit);
  }));
}

// Only the address is kept; the header's fields are read when the interrupt entry runs.
void cdrom_driver::strategy(cpu_regs& r) {
  request_ = lin(r.es, r.bx());
  have_request_ = true;
}

// The check comes before the write, so a refused transfer leaves memory untouched. The exception
// also leaves interrupt early: no status is written, no time is charged and nothing is logged.
void cdrom_driver::put(uint32_t at, const void* src, size_t n, const cd_request& q) {
  if (guard_transfers && m_.guard_enabled && n && !m_.write_allowed(at, uint32_t(n))) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "%s: command %02Xh for unit %u would write %zu bytes at %05Xh, outside the allowed ranges",
                  name_.c_str(), q.command, q.unit, n, at);
    throw guest_fault(buf);
  }
  m_.write(at, src, n);
}

void cdrom_driver::interrupt(cpu_regs&) {
  if (!have_request_) throw guest_fault(name_ + ": interrupt entry called before any strategy call");
  const uint32_t rq = request_;
  // The first request to any unit marks them all as booted, and does so before the hook, so a disc
  // changed by the hook of that very request already counts as a change.
  for (cd_unit& u : units_) u.booted = true;
  cd_request q;
  q.unit = m_.rd8(rq + rq_unit);
  q.command = m_.rd8(rq + rq_command);
  // Commands other than these two keep zeros in the fields that are not decoded.
  if (q.command == cmd_ioctl_input) {
    q.transfer = m_.rd_far(rq + rq_transfer);
    q.count = m_.rd16(rq + rq_count);
    q.ioctl_code = m_.rd8(q.transfer);
    if (q.ioctl_code == 0x0B) q.track = m_.rd8(q.transfer + 1);
  } else if (q.command == cmd_read_long) {
    q.addr_mode = m_.rd8(rq + rq_addr_mode);
    q.transfer = m_.rd_far(rq + rq_transfer);
    q.count = m_.rd16(rq + rq_count);
    uint32_t start = m_.rd32(rq + rq_start);
    q.start = q.addr_mode == 1 ? msf_to_lba(start) : start;
    q.data_mode = m_.rd8(rq + rq_data_mode);
  }

  cd_unit* u = q.unit < units_.size() ? &units_[q.unit] : nullptr;
  // The hook runs after decoding but before the faults and the serving, so a disc or door it
  // changes affects this request.
  if (u && u->before_request) u->before_request(*u, q);

  uint16_t status = 0;
  bool write_block = true;
  int short_sectors = -1;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->times == 0 || !it->match || !it->match(q)) continue;
    status = uint16_t(st_error | it->error | it->extra_status);
    // For anything but IOCTL input this becomes false, so a failed request of another kind is not
    // served at all.
    write_block = it->write_block && q.command == cmd_ioctl_input;
    if (q.command == cmd_read_long && it->short_sectors >= 0) {
      short_sectors = it->short_sectors;
      if (it->short_success) status = 0;
    }
    // A negative count is never reduced, so such a fault keeps matching.
    if (it->times > 0) --it->times;
    break;
  }
  uint32_t transferred = 0;
  if (u && short_sectors >= 0) {
    // The first sectors arrive, the rest never do.
    cd_request part = q;
    // With 10 sectors asked for and short_sectors 3, three are read and the header's count becomes
    // 3; q keeps 10 for the log.
    part.count = uint16_t(std::min<int>(short_sectors, q.count));
    uint16_t s = read_long(*u, part);
    m_.wr16(rq + rq_count, s & st_error ? 0 : part.count);
    if (!(s & st_error)) transferred = part.count;
    if (!status) status = s;
  } else if (!u) {
    if (!status) status = st_error | err_unknown_unit;
  } else if (!status || write_block) {
    // Also reached by a faulted IOCTL with write_block set: the block is written, but the fault's
    // status is kept.
    uint16_t s = serve(*u, q);
    if (!status) status = s;
    if (q.command == cmd_read_long && !(status & st_error)) transferred = q.count;
  }
  if (u) {
    // A failed read has transferred = 0 and so costs only request_us.
    m_.clock.advance_ns(cost_ns(*u, q, transferred));
    // After 4 sectors from 100 the head is at 104, and a read starting there needs no seek.
    if (transferred) u->head = q.start + transferred;
  } else {
    m_.clock.advance_us(timing.request_us);
  }
  status |= st_done;
  m_.wr16(rq + rq_status, status);
  // The status at bytes 3 and 4 lies below the overwritten range, and the addressing mode at 13
  // has already been decoded.
  if (scribble_header)
    for (uint32_t i = 5; i <= rq_addr_mode; ++i) m_.wr8(rq + i, 0xFF);
  q.status = status;
  log.push_back(q);
}

uint16_t cdrom_driver::serve(cd_unit& u, cd_request& q) {
  // A driver that lost its drive still answers the device status and the
  // media query from what it keeps; anything that needs the drive fails.
  if (u.stuck && !(q.command == cmd_ioctl_input && (q.ioctl_code == 0x06 || q.ioctl_code == 0x09)))
    return st_error | err_not_ready;
  switch (q.command) {
    case cmd_open:
    case cmd_close:
      // Neither command looks at the disc, so both succeed on an empty drive.
      return 0;
    case cmd_ioctl_input:
      return ioctl_input(u, q);
    case cmd_read_long:
      return read_long(u, q);
    default:
      return st_error | err_unknown_command;
  }
}

uint16_t cdrom_driver::ioctl_input(cd_unit& u, cd_request& q) {
  const uint32_t rq = request_;
  uint8_t block[8] = {q.ioctl_code};
  uint16_t len = 0;
  bool ready = u.disc_in && !u.door_open;
  // Here plain covers never_ready as well; only the real model drops the audio features.
  bool plain = u.model != change_model::real;
  if (!plain && (q.ioctl_code == 0x0A || q.ioctl_code == 0x0B)) return st_error | err_unknown_command;
  switch (q.ioctl_code) {
    case 0x00: {  // device header address
      uint32_t addr = header_null ? 0 : uint32_t(seg_) << 16 | header_off();
      std::memcpy(block + 1, &addr, 4);
      len = 5;
      // The shortened length is still limited by the caller's byte count below.
      if (header_bytes >= 0) len = uint16_t(std::min(header_bytes, 5));
      break;
    }
    case 0x06: {  // device status
      // door unlocked, audio, Red Book addressing; a data drive's driver
      // reports the door alone
      uint32_t st = plain ? 0x0002 | 0x0010 | 0x0200 : 0x0002;
      if (u.door_open) st |= 0x0001;
      // A driver that lost its drive reports it as it last saw it.
      if (!ready && !u.stuck) st |= 0x0800;
      // An idle plain unit with a disc answers 0212h; without one, 0A12h.
      st |= u.status_extra;
      std::memcpy(block + 1, &st, 4);
      len = 5;
      break;
    }
    case 0x09: {  // media changed
      media_report r = u.next_media.value_or(u.steady_media);
      // The pending answer is used up even when the stuck state overrides it on the next line.
      u.next_media.reset();
      if (u.stuck) r = media_report::changed;
      block[1] = uint8_t(r);
      len = 2;
      break;
    }
    case 0x0A: {  // audio disc information
      if (!ready) return st_error | err_not_ready;
      const auto& t = u.disc_in->tracks();
      // Without this check front() and back() would be called on an empty list.
      if (t.empty()) return st_error | err_not_ready;
      block[1] = t.front().number;
      block[2] = t.back().number;
      uint32_t lo = msf_dword(u.disc_in->lead_out());
      std::memcpy(block + 3, &lo, 4);
      len = 7;
      break;
    }
    case 0x0B: {  // audio track information
      if (!ready) return st_error | err_not_ready;
      const auto& ts = u.disc_in->tracks();
      auto t = std::find_if(ts.begin(), ts.end(), [&](const track& x) { return x.number == q.track; });
      if (t == ts.end()) return st_error | err_sector_not_found;
      block[1] = q.track;
      uint32_t at = msf_dword(t->start);
      std::memcpy(block + 2, &at, 4);
      block[6] = t->data ? 0x40 : 0x00;
      len = 7;
      break;
    }
    default:
      return st_error | err_unknown_command;
  }
  // Never write past the caller's byte count.
  uint16_t n = std::min<uint16_t>(len, q.count);
  // If the caller gives a count of 3 for a 5-byte answer, 3 bytes are written and 3 is stored
  // back.
  put(q.transfer, block, n, q);
  m_.wr16(rq + rq_count, n);
  return 0;
}

uint16_t cdrom_driver::read_long(cd_unit& u, cd_request& q) {
  // This test and the next precede the settling countdown, so a read refused by either does not
  // use up one of the two settling answers.
  if (!u.disc_in || u.door_open) return st_error | err_not_ready;
  if (q.addr_mode > 1 || q.data_mode != 0) return st_error | err_unknown_command;
  // The disc just put in: the drive spins up, then reports the change once.
  if (u.settling > 0) return st_error | (u.settling-- == 2 ? err_not_ready : err_disk_change);
  // Check every sector first, so that a failed request writes nothing.
  std::vector<uint8_t> buf(size_t(q.count) * 2048);
  // A count of 0 skips the loop and succeeds without writing anything.
  for (uint32_t i = 0; i < q.count; ++i)
    if (!u.disc_in->read(q.start + i, buf.data() + size_t(i) * 2048)) return st_error | err_sector_not_found;
  put(q.transfer, buf.data(), buf.size(), q);
  return 0;
}

}  // namespace rig
