// The transient start-up run: banner, options, DOS version, drivers, drive
// letters, then the multiplex hook and terminate-and-stay-resident.
// Everything that can fail is checked before anything in DOS is changed, so
// a refused start leaves the CDS, the vectors and the memory arena as they
// were.
#include "driver/driver.h"
#include "driver/image.h"
#include "install/install.h"
#include "install/upper.h"
#include "resident/dos_records.h"
#include "resident/state.h"
#include "volume/volume.h"

// Only start-up needs these in the DOS build (the entry code takes the data
// segment from CS); the native build's multiplex entry reads data_seg.
TRANSIENT uint16_t data_seg;
TRANSIENT uint8_t dos_major;
TRANSIENT uint8_t dos_minor;

namespace {

TRANSIENT farptr lol_ptr;
TRANSIENT farptr sda_ptr;
TRANSIENT uint8_t cds_size;
TRANSIENT char tail[128];

const char msg_usage[] = "usage: Vantorix /d:drv /l:logical /i:image /u /c \r\n";
TRANSIENT bool remove_request;
TRANSIENT bool help_request;         // /?
TRANSIENT bool keep_low;             // /C
TRANSIENT uint16_t sector_bufs = 1;  // /M
TRANSIENT bool report_request;       // /V
TRANSIENT uint16_t xms_kib;          // /X: KiB asked for, 0 none
// What start-up found of XMS for /X: the driver's entry, the block.
TRANSIENT farptr xms_entry;
TRANSIENT uint16_t xms_handle;
TRANSIENT uint16_t xms_slots;
TRANSIENT uint16_t image_area;  // /I: bytes of the image drives' device behind the records
const char msg_version[] = "Not DOS 3.3x, 4.xx ,5.xx or 6.xx\r\n";

[[noreturn]] void fail(const char* msg) {
  print_str(msg);
  plat_exit(1);
}

uint16_t dos_call(uint16_t ax, uint16_t bx = 0, uint16_t es = 0) {
  int_regs r;
  r.eax = ax;
  r.ebx = bx;
  r.es = es;
  plat_int(0x21, r);
  return uint16_t(r.eax);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == 0; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// A decimal value from lo to hi, or the usage message.
uint16_t decimal_value(const char* value, uint16_t vlen, uint16_t lo, uint16_t hi) {
  uint32_t v = 0;
  for (uint16_t i = 0; i < vlen; ++i) {
    if (value[i] < '0' || value[i] > '9' || v > hi) fail(msg_usage);
    v = v * 10 + uint32_t(value[i] - '0');
  }
  if (v < lo || v > hi) fail(msg_usage);
  return uint16_t(v);
}

// Options: the second character names the option (either case), the value
// starts at the fourth; the first and third characters are not examined.
// A first pass looks for /? alone, so that the help wins over a bad option.
void parse_options(bool help_only) {
  far_copy_from(tail, mkfar(own_psp, psp_cmd_tail), sizeof tail);
  uint8_t len = uint8_t(tail[0]) < 127 ? uint8_t(tail[0]) : 126;
  const char* p = tail + 1;
  const char* end = p + len;
  while (p < end) {
    while (p < end && is_blank(*p)) ++p;
    const char* arg = p;
    while (p < end && !is_blank(*p)) ++p;
    uint16_t n = uint16_t(p - arg);
    if (n < 2) continue;
    char opt = upper(arg[1]);
    if (opt == '?') help_request = true;  // takes no value
    if (help_only) continue;
    if (opt == 'U') remove_request = true;                                                           // takes no value
    if (opt == 'V') report_request = true;                                                           // takes no value
    if (opt == 'C') keep_low = true;                                                                 // takes no value
    if (opt != 'D' && opt != 'L' && opt != 'N' && opt != 'M' && opt != 'X' && opt != 'I') continue;  // others: ignored
    if (n < 4 && !(n == 3 && opt == 'I')) fail(msg_usage);  // an option without a value (/I: takes a disc out)
    const char* value = arg + 3;
    uint16_t vlen = uint16_t(n - 3);
    if (opt == 'I') {
      if (!image_option(value, vlen)) fail(msg_usage);
    } else if (opt == 'D') {
      if (driver_count >= max_driver_names || vlen > driver_name_max) fail(msg_usage);
      char* slot = driver_names[driver_count++];
      for (uint16_t i = 0; i < vlen; ++i) slot[i] = value[i];
      slot[vlen] = 0;
    } else if (opt == 'X') {
      xms_kib = decimal_value(value, vlen, 16, 4096);
      if (xms_kib & 1) fail(msg_usage);
    } else if (opt == 'M') {
      sector_bufs = decimal_value(value, vlen, 1, max_sector_bufs);
    } else if (opt == 'L') {
      first_drive = uint16_t(uint8_t(upper(value[0])) - 'A');
    } else {
      if (value[0] < '0' || value[0] > '9') fail(msg_usage);
      drive_count = uint16_t(value[0] - '0');
    }
  }
}

// How many of the CDS entries 1 to lastdrive - 1, taken stride bytes apart,
// begin with their own drive letter, ":" and "\". Every entry DOS builds
// starts that way; a SUBSTed or network entry naming another path just does
// not count.
uint16_t cds_matches(farptr cds, uint8_t lastdrive, uint8_t stride) {
  uint16_t n = 0;
  for (uint16_t k = 1; k < lastdrive; ++k) {
    farptr e = far_add(cds, uint16_t(k * stride));
    if (far_rd8(e) == 'A' + k && far_rd8(far_add(e, 1)) == ':' && far_rd8(far_add(e, 2)) == '\\') ++n;
  }
  return n;
}

farptr cds_entry(uint16_t drive) { return far_add(far_rd_ptr(far_add(lol_ptr, lol_cds)), uint16_t(drive * cds_size)); }

void claim_letter(uint16_t k, uint8_t driver, uint8_t unit, uint16_t flags) {
  drive_rec& d = drive_table[k];
  uint16_t n = uint16_t(first_drive + k);
  // A driver named twice has a record per name but one device: its letters
  // name the first record, so that a unit is known by driver index and
  // sub-unit alone (next_unit_record).
  for (uint8_t j = 0; j < driver; ++j)
    if (far_eq(driver_table[j].dev_header, driver_table[driver].dev_header)) {
      driver = j;
      break;
    }
  d.driver_idx = driver;
  d.unit = unit;
  d.cds_ptr = cds_entry(n);
  // Everything written below is kept first, so removal can give the entry
  // back as it was (a SUBSTed or network letter taken over included).
  far_copy_from(d.saved_cds_path, d.cds_ptr, saved_cds_head);
  d.saved_cds_backslash = far_rd16(far_add(d.cds_ptr, cds_backslash));
  d.saved_cds_ifs = farptr{0, 0};
  if (cds_size == dos4_layout.cds_size) {
    d.saved_cds_ifs = far_rd_ptr(far_add(d.cds_ptr, cds_ifs));
    far_wr_ptr(far_add(d.cds_ptr, cds_ifs), near_far(remote_header));
  }
  far_wr16(far_add(d.cds_ptr, cds_flags), flags);
  far_wr16(far_add(d.cds_ptr, cds_backslash), 2);
  far_wr8(d.cds_ptr, uint8_t('A' + n));
  far_wr8(far_add(d.cds_ptr, 1), ':');
  far_wr8(far_add(d.cds_ptr, 2), '\\');
  far_wr8(far_add(d.cds_ptr, 3), 0);
  d.drive_no = n;
  // Nothing is mounted on the letter yet: its first media check mounts it,
  // whatever the driver answers (a driver that looked at its disc when it
  // was loaded reports the medium unchanged from its first query on).
  d.remount = 1;
}

// /X: the XMS driver and one block of xms_kib KiB of extended memory. When
// there is no driver, or it has too little free, one line says what was
// asked and what was found, and the program goes on without the cache.
void set_up_xms() {
  int_regs r;
  r.eax = 0x4300;
  plat_int(0x2F, r);
  print_str("XMS cache: /X:");
  print_dec(xms_kib);
  if (uint8_t(r.eax) != 0x80) {
    print_str(" asked for, no XMS driver found; installing without it\r\n");
    return;
  }
  r = int_regs{};
  r.eax = 0x4310;
  plat_int(0x2F, r);
  farptr entry = farptr{uint16_t(r.ebx), r.es};
  uint16_t bx, dx = 0;
  uint16_t largest = plat_xms_call(entry, 0x0800, &bx, &dx, nullptr);
  if (largest < xms_kib) {
    print_str(" asked for, the XMS driver has ");
    print_dec(largest);
    print_str(" KiB free; installing without it\r\n");
    return;
  }
  dx = xms_kib;
  if (plat_xms_call(entry, 0x0900, &bx, &dx, nullptr) != 1) {
    print_str(" asked for, the XMS driver refused it (error ");
    print_hex(uint8_t(bx));
    print_str("h); installing without it\r\n");
    return;
  }
  xms_entry = entry;
  xms_handle = dx;
  xms_slots = uint16_t(xms_kib / 2);
  print_str(", ");
  print_dec(xms_slots);
  print_str(" sectors in extended memory\r\n");
}

// /V: what stays resident and why, one line each; end is the offset just
// past it (from the PSP, so also its size in bytes).
void report_resident(uint16_t end, home_kind where, uint16_t home, uint16_t paras) {
  auto line = [](const char* what, uint16_t bytes, const char* rest = nullptr) {
    print_str(what);
    print_dec(bytes);
    print_str(rest ? rest : " bytes\r\n");
  };
  uint16_t spares = uint16_t(sector_bufs - 1);
  uint16_t buffers = uint16_t(sizeof sector_buf + spares * sizeof(spare_buf));
  bool tail = spares || xms_slots;
  uint16_t tail_code = tail ? uint16_t(sizeof(sector_tail) + plat_tail_code_size(spares)) : 0;
  uint16_t index = uint16_t(xms_slots * sizeof(xms_key));
  uint16_t records = uint16_t(drive_count * sizeof(drive_rec));
  line("Resident: ", end);
  // Where it went, and what of conventional memory it keeps.
  bool upper = where == home_kind::loaded_high || where == home_kind::dos_upper || where == home_kind::xms_upper;
  print_str(upper ? "  in upper memory at segment " : "  in conventional memory at segment ");
  print_hex(home);
  print_str("h, ");
  print_dec(paras);
  print_str(" paragraphs");
  print_str(where == home_kind::dos_upper     ? " (an upper memory block from DOS)"
            : where == home_kind::xms_upper   ? " (an upper memory block from the XMS driver)"
            : where == home_kind::loaded_high ? " (loaded high)"
            : where == home_kind::kept_low    ? " (/C)"
                                              : " (no upper memory block of that size)");
  line("\r\n  conventional memory kept ", upper ? 0 : uint16_t(paras * 16u > 0xFFFF ? 0xFFFF : paras * 16));
  line("  private stack ", private_stack_size);
  print_str("  sector buffers, ");
  print_dec(sector_bufs);
  line(": ", buffers, " bytes (");
  print_dec(sizeof sector_buf);
  print_str(" + ");
  print_dec(spares);
  print_str(" x ");
  print_dec(sizeof(spare_buf));
  print_str(")\r\n");
  line("  sector buffers' code and table ", tail_code);  // with /M:2 or more, or an XMS cache
  print_str("  drive records, ");
  print_dec(drive_count);
  line(": ", records, " bytes (");
  print_dec(drive_count);
  print_str(" x ");
  print_dec(sizeof(drive_rec));
  print_str(")\r\n");
  if (image_area) line("  image drives' device, units and runs ", image_area);
  line("  code and other data ",
       uint16_t(end - private_stack_size - buffers - tail_code - index - records - image_area));
  if (xms_slots) {
    print_str("  XMS cache, ");
    print_dec(xms_kib);
    print_str(" KiB in extended memory (");
    print_dec(xms_slots);
    line(" sectors): its index ", index);
  } else {
    print_str(xms_kib ? "  XMS cache: none (see above)\r\n" : "  XMS cache: none (/X not given)\r\n");
  }
}

// /?: what the program does and one line per option. Another option is
// another line here.
const char* const help_lines[] = {
    "Gives each CD-ROM drive a DOS drive letter; load it after the CD-ROM drivers.",
    "VANTORIX [/D:name] [/I:path] [/L:x] [/N:d] [/M:n] [/X:k] [/V] [/C] installs it; VANTORIX /U removes it.",
    "  /D:name  a CD-ROM driver's device name, up to two (default MSCD001)",
    "  /L:x     the first drive letter to claim (default: the first free one)",
    "  /N:d     how many letters to claim, a digit (default 1)",
    "  /M:n     sector buffers, 1 to 16 (default 1)",
    "  /X:k     an XMS sector cache of k KiB, an even number from 16 to 4096",
    "  /I:path  an ISO image file on a FAT disk as a CD-ROM drive, up to ten;",
    "           with the program resident, /I:path /L:x changes x's image, /I: /L:x takes it out",
    "  /V       report what stays resident",
    "  /C       keep the resident part in conventional memory",
    "  /U       remove the resident copy instead of installing",
    "  /?       this help; nothing is installed",
};

[[noreturn]] void show_help() {
  for (const char* l : help_lines) {
    print_str(l);
    print_str("\r\n");
  }
  plat_exit(0);
}

// Whether a copy of this program is resident: the way /U reaches one, as
// the first handler of the multiplex chain.
bool copy_resident() {
  int_regs r;
  r.eax = 0x352F;
  plat_int(0x21, r);
  return plat_resident_copy(farptr{uint16_t(r.ebx), r.es});
}

// /U: asks the resident copy to remove itself (INT 2Fh AX=1104h); that copy
// prints its own message. Nobody answering is DOS's "function not served".
[[noreturn]] void remove_resident_copy() {
  int_regs r;
  r.eax = 0x1104;
  r.flags = 0;
  plat_int(0x2F, r);
  uint16_t ax = uint16_t(r.eax);
  if (!r.cf() && ax == 0) plat_exit(0);
  if (ax != 0xFFFF) print_str("Vantorix is not resident.\r\n");
  plat_exit(1);
}

}  // namespace

extern "C" [[noreturn]] void vtx_main() {
  data_seg = plat_data_seg();
  own_psp = plat_own_psp();
  first_drive = no_first_drive;
  drive_count = 1;
  print_str("Vantorix Version 2.13\r\n");
  print_str("CD-ROM file-system extension for ISO 9660 and High Sierra discs\r\n");
  driver_count = 0;
  parse_options(true);
  if (help_request) show_help();
  parse_options(false);
  if (remove_request) remove_resident_copy();
  for (auto& d : drive_table) d.drive_no = 0, d.base_sector = 0, d.saved_cds_flags = 0;
  cur_drive = 0;

  uint16_t ver = dos_call(0x3000);
  dos_major = uint8_t(ver), dos_minor = uint8_t(ver >> 8);
  int_regs r;
  r.eax = 0x5200;
  plat_int(0x21, r);
  lol_ptr = farptr{uint16_t(r.ebx), r.es};
  r = int_regs{};
  r.eax = 0x5D06;
  plat_int(0x21, r);
  sda_ptr = farptr{uint16_t(r.esi), r.ds};

  // The layout comes from the records themselves: some kernels report a 3.3x
  // version and keep the DOS 4 records. The CDS entry size is the stride at
  // which more entries carry their own letter; an array that fits neither
  // is not a CDS this program understands.
  if (!dos_version_supported(dos_major, dos_minor)) fail(msg_version);
  // Only the entries that are letters count: a DOS 7 kernel without
  // LASTDRIVE= has 32 entries, the ones past Z: no drive of DOS.
  uint8_t lastdrive = far_rd8(far_add(lol_ptr, lol_lastdrive));
  if (lastdrive > max_letters) lastdrive = max_letters;
  farptr cds = far_rd_ptr(far_add(lol_ptr, lol_cds));
  uint16_t fits3 = cds_matches(cds, lastdrive, dos3_layout.cds_size);
  uint16_t fits4 = cds_matches(cds, lastdrive, dos4_layout.cds_size);
  if (fits3 == fits4) fail(msg_version);  // none at either stride, or a tie
  const dos_layout* layout = fits3 > fits4 ? &dos3_layout : &dos4_layout;
  cds_size = layout->cds_size;
  sda_dta = far_add(sda_ptr, layout->sda_dta);
  sda_psp = far_add(sda_ptr, layout->sda_psp);
  sda_fn1 = far_add(sda_ptr, layout->sda_fn1);
  nul_device = far_add(lol_ptr, lol_nul);
  sda_srch_attr = far_add(sda_ptr, layout->sda_srch_attr);
  sda_cur_sft = far_add(sda_ptr, layout->sda_cur_sft);
  sda_ext_action = layout->sda_ext_action ? far_add(sda_ptr, layout->sda_ext_action) : farptr{0, 0};
  // DOS 4.x hands some results to its caller only from the caller's register
  // frame (extended attributes, the CX of an extended open).
  sda_caller_frame = layout == &dos4_layout && dos_major == 4 ? far_add(sda_ptr, sda4_caller_frame) : farptr{0, 0};

  // /I:path /L:x with x an image letter of a resident copy changes its
  // disc and ends here; an empty /I: is good for nothing else.
  if (image_count() && first_drive <= 25 && driver_count == 0) image_change(first_drive, cds, cds_size);
  if (image_change_wanted()) fail(msg_usage);
  // A second copy would take more letters for the same drives and more
  // memory; /U removes the one there is.
  if (copy_resident()) fail("Vantorix is already resident.\r\n");

  // The first letter: as given by /L, else the first CDS entry not in use.
  if (first_drive > 26) {
    for (uint16_t n = 0; n < lastdrive; ++n)
      if (far_rd16(far_add(cds_entry(n), cds_flags)) == 0) {
        first_drive = n;
        break;
      }
    if (first_drive > 26) fail(msg_usage);
  }
  if (first_drive >= lastdrive) fail("Drive # to high.\r\n");

  // Attach every driver before touching a single CDS entry.
  uint16_t enumerated = 0;
  if (driver_count == 0 && image_count()) {
    // Image drives alone: no CD-ROM driver is needed.
  } else if (driver_count == 0) {
    if (!attach_driver("MSCD001", 0)) fail("A CD device driver not found! \r\n");
  } else {
    for (uint8_t i = 0; i < driver_count; ++i) {
      if (!attach_driver(driver_names[i], i)) fail("A CD device driver not found! \r\n");
      print_str("Driver Name  ");
      print_str(driver_names[i]);
      print_str(" Number Of Drives = ");
      print_hex(driver_table[i].unit_count);
      print_str("\r\n");
      enumerated = uint16_t(enumerated + driver_table[i].unit_count);
    }
  }
  // The image drives' device comes after the /D drivers, one unit per /I.
  const uint8_t image_idx = driver_count;
  if (image_count()) {
    image_resolve_all(cds, cds_size);
    enumerated = uint16_t(enumerated + image_count());
  }
  uint16_t letters = drive_count > enumerated ? drive_count : enumerated;
  // Staying resident while serving no letter would only cost memory.
  if (letters == 0 || letters > max_drives) fail(msg_usage);
  if (first_drive + letters > lastdrive) fail("Drive # to high.\r\n");

  // Claim the letters: first one per unit of each /D driver, mounted now,
  // then the rest of the /N count on unit 0 of driver 0.
  cur_drive = 0;
  for (uint8_t i = 0; i < driver_count; ++i)
    for (uint16_t u = 0; u < driver_table[i].unit_count; ++u) {
      uint16_t k = cur_drive;
      claim_letter(k, i, uint8_t(u), cds_network | cds_physical);
      mount_volume(1);
      cur_drive = uint16_t(k + 1);
    }
  const uint16_t first_image = cur_drive;
  for (uint8_t i = 0; i < image_count(); ++i)
    claim_letter(uint16_t(cur_drive++), image_idx, i, cds_network | cds_physical);
  for (uint16_t k = cur_drive; k < letters; ++k) claim_letter(k, 0, 0, cds_network | cds_physical | cds_hidden);
  drive_count = letters;

  for (auto& b : private_stack) b = 0x41;
  private_sp = uint16_t(near_far(private_stack + private_stack_size).off & ~1u);
  // Everything up to the last claimed drive record stays; the records
  // behind it, and the start-up code after them, are given back.
  uint16_t end = plat_resident_end();
  uint16_t table_end = uint16_t(near_far(drive_table).off + drive_count * sizeof(drive_rec));
  // /M:n with n > 1: the sector tail behind the claimed records (its
  // block, its code, the spares). Start-up writes only the block and the
  // code; the spares are taken into use once the program is resident.
  // /I: the image drives' device behind the claimed records, then their
  // volumes mounted through it.
  if (image_count()) {
    image_area = image_place(table_end, image_idx);
    table_end = uint16_t(table_end + image_area);
    for (uint8_t i = 0; i < image_count(); ++i) {
      cur_drive = uint16_t(first_image + i);
      image_announce(i, drive_table[cur_drive].drive_no);
      mount_volume(1);
    }
  }
  if (xms_kib) set_up_xms();
  // What start-up has written ends here; the spares and the XMS index
  // behind the sector tail's code are taken into use only once resident.
  uint16_t filled = table_end;
  if (sector_bufs > 1 || xms_slots) {
    uint16_t code = plat_tail_code_size(sector_bufs > 1);
    uint16_t spare_bytes = uint16_t((sector_bufs - 1) * sizeof(spare_buf));
    uint16_t bytes = uint16_t(sizeof(sector_tail) + code + spare_bytes + xms_slots * sizeof(xms_key));
    auto* t = static_cast<sector_tail*>(plat_resident_tail(table_end, bytes));
    auto* at = reinterpret_cast<uint8_t*>(t) + sizeof(sector_tail);
    void* entry = plat_place_tail_code(at, sector_bufs > 1);
    t->buf = sector_buf;
    t->cached_sector = &cached_sector;
    t->cached_drive = &cached_drive;
    t->cur_drive = &cur_drive;
    t->spares = reinterpret_cast<spare_buf*>(at + code);
    t->spare_count = uint8_t(sector_bufs - 1);
    t->spare_used = 0;
    t->clock = 0;
    t->xms_entry = xms_entry;
    t->xms_handle = xms_handle;
    t->xms_slots = xms_slots;
    t->xms_ready = 0;
    t->xms_index = reinterpret_cast<xms_key*>(at + code + spare_bytes);
    t->read_long = &read_long;
    filled = uint16_t(table_end + sizeof(sector_tail) + code);
    plat_route_fetch(t->fetch_stub, t, entry);
    if (xms_slots) plat_route_release(t->release_stub, xms_entry, xms_handle);
    table_end = uint16_t(table_end + bytes);
  }
  if (table_end > end) end = table_end;
  uint16_t resident_paras = uint16_t((data_seg - own_psp) + end / 16 + 1);

  // Where the resident part goes: an upper memory block when DOS or the XMS
  // driver has one that holds it (then nothing stays in conventional
  // memory), else its own block as DOS loaded it. A block from the XMS
  // driver has no MCB: removal releases it through the driver, with a stub
  // behind the resident part.
  home_kind where = keep_low ? home_kind::kept_low : home_kind::conventional;
  uint16_t home = own_psp;
  farptr upper_xms{0, 0};
  uint16_t stub_at = end;
  if (own_psp >= upper_memory_seg) {
    where = home_kind::loaded_high;
  } else if (!keep_low) {
    if (uint16_t seg = dos_upper_block(resident_paras)) {
      home = seg, where = home_kind::dos_upper;
    } else {
      uint16_t paras = uint16_t((data_seg - own_psp) + (end + upper_release_stub_bytes) / 16 + 1);
      if (uint16_t xseg = xms_upper_block(paras, &upper_xms)) {
        home = xseg, where = home_kind::xms_upper;
        end = uint16_t(end + upper_release_stub_bytes);
        resident_paras = paras;
      }
    }
  }
  // Staying in the program's own block, the resident part is moved down
  // over the PSP's dead tail as the very last step (plat_shift_keep): it
  // then runs in the segment plat_keep_shift paragraphs below the PSP, and
  // the block is that much smaller.
  const bool moved = home != own_psp;
  const uint16_t shift = moved ? 0 : plat_keep_shift;
  const uint16_t seg = uint16_t(home - shift);
  resident_paras = uint16_t(resident_paras - shift);
  if (report_request) report_resident(uint16_t(end - shift * 16u), where, home, resident_paras);
  for (uint16_t k = 0; k < drive_count; ++k) link_cache_list(drive_table[k]);
  cur_drive = 0;

  for (uint16_t h = 0; h < 3; ++h) dos_call(0x3E00, h);
  r = int_regs{};
  r.eax = 0x352F;
  plat_int(0x21, r);
  prev_int2f = farptr{uint16_t(r.ebx), r.es};
  const uint16_t env = far_rd16(mkfar(own_psp, psp_env_seg));
  if (seg != own_psp) {
    // Everything the resident part keeps is in place: the far pointers to
    // it that DOS holds (the CDS header pointers, the multiplex vector
    // below) name the segment it will run in.
    if (cds_size == dos4_layout.cds_size)
      for (uint16_t k = 0; k < drive_count; ++k)
        far_wr_ptr(far_add(drive_table[k].cds_ptr, cds_ifs), mkfar(seg, near_far(remote_header).off));
    // The image device's header and entries lie in the block too.
    if (image_count()) {
      driver_rec& d = driver_table[image_idx];
      d.dev_header.seg = d.strategy_entry.seg = d.interrupt_entry.seg = seg;
    }
  }
  if (moved) {
    // Copied to its new block.
    TRANSIENT static uint8_t stub[upper_release_stub_bytes];
    uint16_t stub_len = 0;
    if (where == home_kind::xms_upper) stub_len = plat_upper_release_stub(stub, stub_at, upper_xms, xms_handle, home);
    own_psp = home;
    data_seg = home;
    move_home(home, stub_at, resident_paras, where == home_kind::dos_upper);
    if (stub_len) far_copy_to(mkfar(home, stub_at), stub, stub_len);
  }
  farptr entry = plat_int2f_entry();
  dos_call(0x4900, 0, env);
  if (!moved) plat_shift_keep(filled, entry.off, resident_paras);
  r = int_regs{};
  r.eax = 0x252F;
  r.ds = home;
  r.edx = entry.off;
  plat_int(0x21, r);
  // Moved: the program's own block goes back to DOS with its end.
  plat_exit(0);
}
