// The disc commands: DRIVES (the resident copy's drive table, each letter's
// driver, unit, format and label), SWAP, EJECT and INSERT (changing the disc
// in a unit of a CD-ROM driver), and loading a disc image file.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "resident/state.h"
#include "rig/shell/common.h"

namespace rig {

namespace {

// Only the path's characters are lowered, so ext must be given in lower case and without its dot:
// "A.CUE" matches "cue".
bool has_ext(const std::string& path, const char* ext) {
  size_t n = std::strlen(ext);
  // The length test comes first because the index would wrap below zero on a short path; with a
  // three-letter ext the path needs at least four characters.
  if (path.size() <= n || path[path.size() - n - 1] != '.') return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(uint8_t(path[path.size() - n + i])) != ext[i]) return false;
  return true;
}

}  // namespace

std::shared_ptr<disc> load_disc_image(const std::string& path) {
  auto fail = [](const std::string& m) { throw std::runtime_error(m); };
  // A sheet or track file is text that names other files, so its own length says nothing about
  // sectors, and the size tests are for plain images alone.
  if (!has_ext(path, "cue") && !has_ext(path, "trk")) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("cannot open disc image '" + path + "': " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail("disc image '" + path + "' is not a regular file");
    if (st.st_size == 0) fail("disc image '" + path + "' is empty");
    // For example, 4096 bytes pass as two sectors, while 5000 leave a remainder of 904 and are
    // refused.
    if (st.st_size % 2048 != 0)
      fail("disc image '" + path + "' is " + std::to_string(st.st_size) +
           " bytes, not a whole number of 2048-byte sectors");
  }
  std::shared_ptr<disc> d = open_disc(path);
  // This also covers the sheet and track files, which skipped the size tests above.
  if (d->lead_out() == 0) fail("disc image '" + path + "' holds no sectors");
  return d;
}

// ---------------------------------------------------------------- DRIVES

bool shell::cmd_drives() {
  // The newest copy is resident while its PSP block is still its own.
  bool alive = false;
  // An arena header lies one paragraph below its block, so the header at 1233h describes a PSP at
  // 1234h. A block that was freed or given to another owner fails the second test.
  if (!p_.copies().empty())
    for (const auto& b : p_.kernel().arena())
      if (b.seg + 1 == p_.copies().back() && b.owner == p_.copies().back()) alive = true;
  // Having no resident copy is an answer, not an error, so the command still succeeds.
  if (!alive) {
    out_ << "No drive letters are claimed: Vantorix is not resident.\n";
    return true;
  }
  // The resident copy's drive table: which driver and unit each letter reads.
  machine& m = p_.mach();
  uint16_t count = p_.read<uint16_t>("drive_count");
  // The count comes from simulated memory; one larger than the table is taken as no rows, which
  // keeps the loop from reading past the table's end.
  if (count > max_drives) count = 0;
  bool ok = true;
  static const char* formats[] = {"no volume", "ISO 9660", "High Sierra"};
  out_ << "Drive  Driver    Unit  Format       Label\n";
  for (uint16_t k = 0; k < count; ++k) {
    drive_rec r;
    m.read(p_.sym("drive_table") + k * uint32_t(sizeof(drive_rec)), &r, sizeof r);
    driver_rec dr;
    // The modulo keeps a wild driver index inside driver_table.
    m.read(p_.sym("driver_table") + (r.driver_idx % max_drivers) * uint32_t(sizeof(driver_rec)), &dr, sizeof dr);
    std::string name;
    for (auto& c : p_.cdroms())
      if (c->header_seg() == dr.dev_header.seg) name = c->name();
    // The label as a program finds it, through a DOS label search (which
    // also mounts a disc that was changed).
    std::string text, err;
    bool has = false;
    // Passing err makes label hand back the message instead of printing it in the middle of the
    // row. A drive that fails shows the message in the label column, the other rows still follow,
    // and the command returns false.
    std::string lbl = label(r.drive_no, text, has, &err) ? (has ? text : "(no label)") : err;
    if (!err.empty()) ok = false;
    // Without this second read the format column could describe the previous disc beside the new
    // disc's label.
    m.read(p_.sym("drive_table") + k * uint32_t(sizeof(drive_rec)), &r, sizeof r);  // after the media check
    out_ << "  " << char('A' + r.drive_no) << ":   " << pad_right(name, 8) << "  "
         << pad_left(std::to_string(r.unit), 4) << "  " << pad_right(formats[r.vol_format < 3 ? r.vol_format : 0], 11)
         << "  " << lbl << "\n";
  }
  return ok;
}

// ---------------------------------------------------------------- SWAP, EJECT, INSERT

bool shell::cmd_swap(const std::vector<std::string>& args, bool eject, bool insert) {
  const char* usage = eject    ? "EJECT [DRIVER:]UNIT"
                      : insert ? "INSERT [DRIVER:]UNIT[=IMAGE]"
                               : "SWAP [DRIVER:]UNIT=IMAGE";
  if (args.size() != 1) {
    out_ << "usage: " << usage << "\n";
    return false;
  }
  std::string arg = args[0], image;
  // Only the first equals sign splits the argument, so an image name may contain more of them.
  size_t eq = arg.find('=');
  // INSERT of another disc than the one EJECT took out: a SWAP into an
  // empty unit.
  bool other = insert && eq != std::string::npos;
  // From here the command runs as a SWAP; other remembers that the unit must be empty.
  if (other) insert = false;
  // EJECT skips this split, so "EJECT 0=X" keeps "0=X" as its unit text and is refused by the
  // digit test below.
  if (!eject && !insert) {
    if (eq == std::string::npos || eq + 1 == arg.size()) {
      out_ << "usage: " << usage << "\n";
      return false;
    }
    image = arg.substr(eq + 1);
    arg = arg.substr(0, eq);
  }
  auto& drivers = p_.cdroms();
  if (drivers.empty()) {
    out_ << "vantorix-sim: no CD-ROM driver is loaded\n";
    return false;
  }
  cdrom_driver* drv = drivers[0].get();
  std::string unit_text = arg;
  // The image has already been cut off, so the colon in "0=C:\\X.ISO" is not mistaken for the end
  // of a driver name.
  if (size_t colon = arg.find(':'); colon != std::string::npos) {
    drv = nullptr;
    for (auto& d : drivers)
      if (upper(d->name()) == upper(arg.substr(0, colon))) drv = d.get();
    if (!drv) {
      out_ << "vantorix-sim: no CD-ROM driver " << arg.substr(0, colon) << "\n";
      return false;
    }
    unit_text = arg.substr(colon + 1);
  }
  // Unit stays -1 unless the text is one to three digits. The length cap keeps stoi from
  // overflowing, and signs are refused.
  int unit = -1;
  if (!unit_text.empty() && unit_text.size() <= 3 &&
      std::all_of(unit_text.begin(), unit_text.end(), [](char c) { return std::isdigit(uint8_t(c)); }))
    unit = std::stoi(unit_text);
  if (unit < 0 || unit >= drv->unit_count()) {
    out_ << "vantorix-sim: " << drv->name() << " has no unit " << unit_text << " (it has " << drv->unit_count()
         << ")\n";
    return false;
  }
  cd_unit& u = drv->unit(unit);
  // The key uses the driver's own spelling and the parsed number, so "0" and "00" lead to the same
  // entry.
  std::string key = drv->name() + ":" + std::to_string(unit);
  if (eject) {
    if (!u.disc_in) {
      out_ << drv->name() << " unit " << unit << " holds no disc\n";
      return false;
    }
    // Dropping the older entry first keeps at most one disc per unit, the one ejected last.
    std::erase_if(ejected_, [&](const auto& e) { return e.first == key; });
    ejected_.emplace_back(key, u.disc_in);
    u.eject();
    out_ << drv->name() << " unit " << unit << ": disc ejected\n";
    return true;
  }
  // Only INSERT with an image is stopped here; SWAP replaces the disc without asking.
  if (other && u.disc_in) {
    out_ << drv->name() << " unit " << unit << " holds a disc: EJECT it first, or SWAP\n";
    return false;
  }
  std::shared_ptr<const disc> d;
  if (insert) {
    for (auto& e : ejected_)
      if (e.first == key) d = e.second;
    if (!d) {
      out_ << "vantorix-sim: no disc was ejected from " << drv->name() << " unit " << unit << "\n";
      return false;
    }
  } else {
    try {
      // The image is loaded before the unit is touched, so a bad file leaves the unit as it was.
      d = load_disc_image(image);
    } catch (const std::exception& e) {
      out_ << "vantorix-sim: " << e.what() << "\n";
      return false;
    }
  }
  u.insert(d);
  out_ << drv->name() << " unit " << unit << ": " << (insert ? "disc put back" : "disc '" + image + "' inserted")
       << "\n";
  return true;
}

}  // namespace rig
