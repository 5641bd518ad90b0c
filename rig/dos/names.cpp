// Names and qualification: which drive a name is on, whether that drive is
// valid and whose it is, device names, and turning the caller's name into the
// fully qualified name in the SDA's first filename buffer. For a network
// drive DOS first offers the name to the redirector (1123h) and qualifies it
// by its own rules only when the redirector declines.
#include <vector>

#include "rig/dos/dos.h"
#include "rig/dos/layout.h"

namespace rig {

using namespace dosk;

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Characters DOS refuses in a name component.
bool bad_char(char c) { return uint8_t(c) < 0x20 || std::string_view("\"<>|+=;,[]").find(c) != std::string_view::npos; }

// One component cut to 8.3, upper-cased, `*` expanded into `?`, repacked with
// a dot only when the extension is not blank. False for a name DOS refuses.
bool pack_component(const std::string& comp, std::string* out) {
  std::string base, ext;
  size_t dot = comp.find('.');
  base = comp.substr(0, dot);
  if (dot != std::string::npos) ext = comp.substr(dot + 1);
  if (base.empty() || ext.find('.') != std::string::npos) return false;
  auto cut = [](const std::string& s, size_t n) {
    std::string r;
    for (char c : s) {
      if (r.size() == n) break;
      if (c == '*') {
        r.resize(n, '?');
        break;
      }
      r += char(std::toupper(uint8_t(c)));
    }
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  };
  for (char c : comp)
    if (bad_char(c)) return false;
  base = cut(base, 8);
  ext = cut(ext, 3);
  if (base.empty()) return false;
  *out = ext.empty() ? base : base + "." + ext;
  return true;
}

}  // namespace

int dos::current_drive() const { return m_.rd8(sda_field("cur_drive")); }

// A letter beyond LASTDRIVE, or a CDS entry with flags 0, is no drive. MS-DOS
// wants the physical bit; FreeDOS takes the network bit alone as well.
bool dos::drive_valid(int drive) const {
  if (drive < 0 || drive >= std::min(lastdrive(), 26)) return false;  // past Z: no letter
  uint16_t f = m_.rd16(cds(drive) + cds_flags);
  return freedos() ? (f & (cds_physical | cds_network)) != 0 : (f & cds_physical) != 0;
}

bool dos::drive_remote(int drive) const {
  return drive_valid(drive) && (m_.rd16(cds(drive) + cds_flags) & cds_network);
}

void dos::store_fn1(const std::string& name) {
  const uint32_t fn1 = sda_field("fn1");
  m_.write(fn1, name.c_str(), name.size() + 1);
}

// DOS's own rules against the drive's CDS: the root is the CDS text up to the
// backslash offset, a relative name starts from the current directory.
uint16_t dos::own_qualify(int drive, const std::string& rest, std::string* out) const {
  const uint32_t e = cds(drive);
  const std::string path = m_.read_str(e, cds_path_max);
  const size_t bs = std::min<size_t>(m_.rd16(e + cds_backslash), path.size());
  const std::string root = path.substr(0, bs);
  std::vector<std::string> comps;
  std::string tail = rest;
  if (!tail.empty() && is_sep(tail[0])) {
    tail.erase(0, 1);
  } else {
    std::string cwd = bs < path.size() ? path.substr(bs + 1) : "";
    for (size_t i = 0; i < cwd.size();) {
      size_t j = cwd.find('\\', i);
      if (j == std::string::npos) j = cwd.size();
      if (j > i) comps.push_back(cwd.substr(i, j - i));
      i = j + 1;
    }
  }
  const bool trailing = !tail.empty() && is_sep(tail.back());
  if (trailing) tail.pop_back();
  std::vector<std::string> parts;
  if (!tail.empty())
    for (size_t i = 0;;) {
      size_t j = i;
      while (j < tail.size() && !is_sep(tail[j])) ++j;
      parts.push_back(tail.substr(i, j - i));
      if (j >= tail.size()) break;
      i = j + 1;
    }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool last = i + 1 == parts.size();
    if (p == ".") continue;
    if (p == "..") {
      if (comps.empty()) return e_path;  // above the root
      comps.pop_back();
      continue;
    }
    std::string packed;
    if (!pack_component(p, &packed)) return last ? e_file : e_path;
    if (!last && packed.find('?') != std::string::npos) return e_path;  // wildcards only at the end
    comps.push_back(packed);
  }
  std::string r = root + "\\";
  for (size_t i = 0; i < comps.size(); ++i) r += (i ? "\\" : "") + comps[i];
  if (trailing && !comps.empty()) r += '\\';
  if (r.size() >= path_max) return e_path;
  *out = r;
  return 0;
}

dos::qualified dos::qualify(uint16_t seg, uint16_t off, const cpu_regs& r) {
  qualified q;
  for (uint16_t i = 0;; ++i) {
    if (i >= path_max) {  // no terminator within a path's length
      q.error = e_path;
      return q;
    }
    char c = char(m_.rd8(lin(seg, uint16_t(off + i))));
    if (!c) break;
    q.as_given += c;
  }
  const std::string& s = q.as_given;
  const uint32_t fn1 = sda_field("fn1");

  // A name of the form \\server\... has no drive: only a redirector can
  // qualify it (FreeDOS does not even ask).
  if (s.size() >= 2 && is_sep(s[0]) && is_sep(s[1])) {
    q.error = e_path;
    if (freedos()) return q;
    cpu_regs c = r;
    c.ds = seg, c.esi = off, c.es = dos_data_seg, c.edi = uint16_t(fn1 - lin(dos_data_seg, 0));
    cpu_regs out = redirect(0x23, c);
    if (out.cf()) return q;
    q.name = m_.read_str(fn1, path_max);
    if (q.name.size() < 2 || q.name[1] != ':') return q;
    q.drive = std::toupper(uint8_t(q.name[0])) - 'A';
    if (!drive_remote(q.drive)) return q;
    q.error = 0;
    q.remote = true;
    put_far(sda_field("cur_cds"), cds_seg, uint16_t(cds(q.drive) - lin(cds_seg, 0)));
    return q;
  }

  std::string rest = s;
  q.drive = current_drive();
  if (s.size() >= 2 && s[1] == ':') {
    q.drive = std::isalpha(uint8_t(s[0])) ? std::toupper(uint8_t(s[0])) - 'A' : -1;
    rest = s.substr(2);
  }
  if (!drive_valid(q.drive)) {
    // FreeDOS answers a name on a drive that is not valid as a path it
    // cannot find (3Dh, 3Bh, 4300h, 4Eh and 60h all give 3).
    q.error = freedos() ? e_path : e_drive;
    return q;
  }
  q.remote = drive_remote(q.drive);
  put_far(sda_field("cur_cds"), cds_seg, uint16_t(cds(q.drive) - lin(cds_seg, 0)));

  // The redirector may qualify the name itself. MS-DOS leaves the buffer
  // as the previous request left it; FreeDOS clears its first 12 bytes and
  // takes only a non-empty answer. FreeDOS asks before it looks for a
  // device's name ("D:NUL" reaches the redirector there), MS-DOS after.
  auto ask_redirector = [&] {
    if (freedos())
      for (int i = 0; i < 12; ++i) m_.wr8(fn1 + i, 0);
    cpu_regs c = r;
    c.ds = seg, c.esi = off, c.es = dos_data_seg, c.edi = uint16_t(fn1 - lin(dos_data_seg, 0));
    cpu_regs out = redirect(0x23, c);
    if (!out.cf() && (!freedos() || m_.rd8(fn1) != 0)) {
      q.name = m_.read_str(fn1, path_max);
      return true;
    }
    return false;
  };
  if (q.remote && freedos() && ask_redirector()) return q;

  // A device: its name alone or in \DEV, any extension or trailing colon.
  // MS-DOS never hands it to the redirector.
  {
    size_t slash = rest.find_last_of("\\/");
    std::string dir = slash == std::string::npos ? "" : upper(rest.substr(0, slash));
    std::string dev = device_part(rest);
    if ((slash == std::string::npos || dir == "\\DEV" || dir == "/DEV") && !dev.empty() &&
        device_far(pad8(dev), &q.dev_seg, &q.dev_off)) {
      q.device = true;
      q.name = std::string(1, char('A' + q.drive)) + ":/" + upper(dev.substr(0, 8));
      return q;
    }
  }

  if (q.remote && !freedos() && ask_redirector()) return q;
  q.error = own_qualify(q.drive, rest, &q.name);
  if (!q.error) store_fn1(q.name);
  return q;
}

}  // namespace rig
