// What the disc fuzz target and its replay test do with one disc: install the
// program with the disc in drive D:, then act as a DOS application would on a
// disc it has never seen: list the whole tree, look up every name found and a
// few odd ones, read every file, and ask the extension functions about the
// volume. Every call may fail with a DOS error; none may fault, hang or touch
// memory it should not.
//
// A fuzz input is the image from logical sector 16 on (the system area before
// it is never read), at most input_sectors sectors; a short last sector is
// padded with zeros.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "rig/dos/api.h"
#include "rig/images/disc.h"
#include "rig/pc.h"

namespace vtx_fuzz {

constexpr size_t sector = 2048;
constexpr size_t lead_in = 16;        // sectors before the volume descriptors
constexpr size_t input_sectors = 48;  // the whole image is at most 64 sectors
constexpr size_t max_input = input_sectors * sector;

// Bounds that keep one pass short whatever the disc holds. Listing is cheap;
// a lookup by name is not (on a disc whose path table size runs far past the
// table, one directory component reads the whole rest of the volume), so the
// names looked up are counted: every directory and the first and last few
// names of each directory, then the other files found up to max_opened, and
// the neighbours of a few names.
constexpr unsigned max_entries = 240;       // directory entries listed in all
constexpr unsigned max_per_dir = 120;       // entries taken from one directory
constexpr unsigned max_looked_up = 4;       // entries looked up by name at each end of one directory
constexpr unsigned max_opened = 32;         // other files opened and read in all
constexpr unsigned max_neighbours = 12;     // names whose neighbours are looked up too
constexpr unsigned max_depth = 8;           // directory levels below the root
constexpr uint32_t max_file_bytes = 12288;  // read from one file
constexpr uint32_t max_read_bytes = 65536;  // read from all files
constexpr size_t max_path = 66;             // DOS's own limit on a path with its drive

// The image a fuzz input stands for.
inline std::vector<uint8_t> image_of(const uint8_t* data, size_t size) {
  size = std::min(size, max_input);
  size_t sectors = lead_in + std::max<size_t>(1, (size + sector - 1) / sector);
  std::vector<uint8_t> img(sectors * sector, 0);
  std::copy(data, data + size, img.begin() + lead_in * sector);
  return img;
}

inline std::vector<uint8_t> image_of(const std::vector<uint8_t>& input) { return image_of(input.data(), input.size()); }

// The fuzz input a whole image stands for (the seeds are made this way).
inline std::vector<uint8_t> input_of(const std::vector<uint8_t>& image) {
  if (image.size() <= lead_in * sector) return {};
  return {image.begin() + lead_in * sector, image.end()};
}

// The disc a fuzz input stands for, read straight from the input's bytes:
// the image image_of would build (one data track: lead_in zero sectors, then
// the input, its last sector padded with zeros) without building it. One
// object serves every input of a process, so no image is allocated, zeroed
// and copied per input.
class input_disc final : public rig::disc {
 public:
  void set(const uint8_t* data, size_t size) {
    size = std::min(size, max_input);
    bytes_.assign(data, data + size);
    rig::track t;
    t.length = uint32_t(lead_in + std::max<size_t>(1, (size + sector - 1) / sector));
    tracks_.assign(1, t);
  }
  const std::vector<rig::track>& tracks() const override { return tracks_; }
  bool read(uint32_t n, uint8_t* out2048) const override {
    if (tracks_.empty() || n >= tracks_[0].length) return false;
    std::memset(out2048, 0, sector);
    if (n < lead_in) return true;
    size_t off = size_t(n - lead_in) * sector;
    if (off < bytes_.size()) std::memcpy(out2048, bytes_.data() + off, std::min(sector, bytes_.size() - off));
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<rig::track> tracks_;
};

struct pass_stats {
  unsigned entries = 0, dirs = 0, files = 0, opened = 0;
  uint32_t bytes = 0;
  bool installed = false;
};

class disc_pass {
 public:
  disc_pass(rig::pc& p, rig::dos_api& dos) : p_(p), dos_(dos) {}

  pass_stats run() {
    dos_.set_drive(2);  // C:, so D: is never the current drive by accident
    extension_calls();
    dos_.disk_free(4);
    walk("D:\\", 0);
    for (const char* odd : {"D:\\", "D:.", "D:..", "D:\\.", "D:\\..", "D:\\..\\..", "D:\\NOSUCH.TXT", "D:\\NOSUCH\\X",
                            "D:\\*.*", "D:\\?", "D:\\A.B.C", "D:\\.\\.\\.", "D:\\ \\ ", "D:\\\xE5\xFF", "D:\\CON",
                            "D:\\A\\B\\C\\D\\E\\F\\G\\H\\I\\J\\K", "D:\\12345678.1234", "D:\\;1"})
      lookups(odd, true, true, true);
    for (const char* pat : {"D:\\*.", "D:\\????????.???", "D:\\*.TXT", "D:\\?.*", "D:\\NOSUCH\\*.*"})
      listing(pat, 0x16, max_per_dir);
    dos_.fcb_find_first(4, "???????????", uint8_t(0x16));
    for (int k = 0; k < 8 && dos_.fcb_find_next().ok; ++k) {
    }
    dos_.chdir("D:\\");
    return stats_;
  }

 private:
  std::vector<rig::found_file> listing(const std::string& pattern, uint16_t attr, unsigned cap) {
    std::vector<rig::found_file> got;
    for (auto f = dos_.find_first(pattern, attr); f.ok && got.size() < cap; f = dos_.find_next())
      got.push_back(f.value);
    return got;
  }

  void walk(const std::string& dir, unsigned depth) {
    if (stats_.entries >= max_entries) return;
    std::vector<rig::found_file> found = listing(dir + "*.*", 0x16, max_per_dir);
    std::vector<std::string> subdirs;
    for (size_t i = 0; i < found.size(); ++i) {
      const rig::found_file& f = found[i];
      if (stats_.entries >= max_entries) break;
      ++stats_.entries;
      if (f.name.empty() || f.name == "." || f.name == "..") continue;
      std::string path = dir + f.name;
      if (path.size() > max_path) continue;
      bool is_dir = f.attr & 0x10;
      if (is_dir || i < max_looked_up || i + max_looked_up >= found.size())
        lookups(path, !is_dir, i < 2 || i + 1 == found.size());
      else if (looked_files_ < max_opened)
        ++looked_files_, read_file(path);
      if (is_dir)
        ++stats_.dirs, subdirs.push_back(path);
      else
        ++stats_.files;
    }
    if (depth >= max_depth) return;
    for (const std::string& s : subdirs) walk(s + "\\", depth + 1);
  }

  // Every way to use one path (attributes, change to it, open and read it),
  // and, while the budget lasts, the attributes of a few neighbours of the
  // name. The odd names take no part of that budget.
  void lookups(const std::string& path, bool read_it, bool neighbours = true, bool odd = false) {
    one_name(path, read_it);
    if (!odd && (!neighbours || neighbours_ >= max_neighbours)) return;
    if (!odd) ++neighbours_;
    std::string lower = path;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    dos_.getattr(lower);
    dos_.getattr(path + "\\X");
    if (size_t dot = path.rfind('.'); dot != std::string::npos && dot > 2) dos_.getattr(path.substr(0, dot));
  }

  void one_name(const std::string& path, bool read_it) {
    dos_.getattr(path);
    if (dos_.chdir(path).ok) {
      dos_.getcwd(4);
      listing("D:*.*", 0x16, 4);
      dos_.chdir("D:\\");
    }
    read_file(path, read_it);
  }

  // Opens the file and, while the byte budget lasts, reads its start, its
  // last bytes, across a sector boundary in its middle and past its end.
  void read_file(const std::string& path, bool read_it = true) {
    auto h = dos_.open(path, 0);
    if (!h.ok) return;
    ++stats_.opened;
    if (read_it && stats_.bytes < max_read_bytes) {
      auto d = dos_.read(h.value, max_file_bytes);
      if (d.ok) stats_.bytes += uint32_t(d.value.size());
      auto end = dos_.seek(h.value, 2, 0);
      if (end.ok && end.value > 0) {
        dos_.seek(h.value, 0, int32_t(end.value - 1));
        dos_.read(h.value, 16);
        dos_.seek(h.value, 0, int32_t(end.value / 2 & ~0x7FFu) - 1);
        dos_.read(h.value, 2050);
      }
      dos_.seek(h.value, 2, 100);
      dos_.read(h.value, 8);
    }
    dos_.close(h.value);
  }

  // The extension functions that read the disc: the copyright, abstract and
  // bibliographic file names, the volume descriptors and absolute sectors.
  void extension_calls() {
    uint16_t seg = p_.kernel().caller_seg();
    uint16_t off = uint16_t(dos_.data_buf() - rig::lin(seg, 0));
    for (uint16_t ax : {0x1502, 0x1503, 0x1504, 0x1505, 0x1505, 0x1508}) {
      rig::cpu_regs q;
      q.set_ax(ax);
      q.set_cx(3);
      q.set_dx(ax == 0x1508 ? 1 : 0);
      q.set_si(0);
      q.set_di(16);
      q.es = seg;
      q.set_bx(off);
      p_.int2f(q);
    }
    // Absolute reads past the end of the disc and past the end of the track.
    for (uint32_t lba : {0x0000FFFFu, 0x00100000u, 0xFFFFFFFFu}) {
      rig::cpu_regs q;
      q.set_ax(0x1508);
      q.set_cx(3);
      q.set_dx(1);
      q.set_si(uint16_t(lba >> 16));
      q.set_di(uint16_t(lba));
      q.es = seg;
      q.set_bx(off);
      p_.int2f(q);
    }
  }

  rig::pc& p_;
  rig::dos_api& dos_;
  pass_stats stats_;
  unsigned looked_files_ = 0, neighbours_ = 0;
};

// The first seed swapped in after a disc: it must read as if the disc before
// it had never been there (the media check notices the change and nothing of
// the old volume stays).
inline void check_known_disc(rig::pc& p, rig::dos_api& dos) {
  static const std::shared_ptr<const rig::disc> good = rig::make_iso_disc(seed_images().front().image);
  p.cdrom("MSCD001").unit(0).insert(good);
  auto text = [&](const char* path) {
    auto f = dos.read_file(path);
    return f.ok ? std::string(f.value.begin(), f.value.end()) : "error " + std::to_string(f.error);
  };
  std::string readme = text("D:\\README.TXT"), bottom = text("D:\\DEEP\\L2\\L3\\BOTTOM.TXT");
  if (readme != seed_readme || bottom != seed_bottom)
    throw std::runtime_error("the disc inserted after this one reads wrong: README.TXT '" + readme + "', BOTTOM.TXT '" +
                             bottom + "'");
}

// One whole run: a PC on this backend with one CD-ROM drive holding the image,
// the program installed for it, then the pass and the check of the next disc.
inline pass_stats run_disc(rig::backend be, const std::vector<uint8_t>& image) {
  rig::pc_config cfg;
  cfg.be = be;
  rig::pc p(cfg);
  p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(image));
  p.cdrom("MSCD001").guard_transfers = true;
  rig::run_result r = p.run("/D:MSCD001");
  pass_stats s;
  if (r.exit_code != 0 || !r.resident) return s;
  rig::dos_api dos(p);
  s = disc_pass(p, dos).run();
  s.installed = true;
  check_known_disc(p, dos);
  return s;
}

// The fuzzer's way: one PC for many discs. The program is installed once
// (with the first seed in the drive); each disc is then swapped in, passed
// over as by run_disc, and the first seed swapped back in and checked, so
// every disc meets the same program state whatever came before it.
class disc_rig {
 public:
  explicit disc_rig(rig::backend be) : p_(config(be)) {
    p_.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(seed_images().front().image));
    p_.cdrom("MSCD001").guard_transfers = true;
    rig::run_result r = p_.run("/D:MSCD001");
    if (r.exit_code != 0 || !r.resident) throw std::runtime_error("the program did not install: " + r.output);
    dos_ = std::make_unique<rig::dos_api>(p_);
    check_known_disc(p_, *dos_);
  }

  // A fuzz input, as the fuzzer hands it over.
  pass_stats run_input(const uint8_t* data, size_t size) {
    input_->set(data, size);
    return run(input_);
  }

 private:
  pass_stats run(std::shared_ptr<const rig::disc> disc) {
    // The rig's records of calls would only grow.
    p_.kernel().int21_log.clear();
    p_.kernel().int2f_log.clear();
    p_.kernel().redir_log.clear();
    p_.cdrom("MSCD001").log.clear();
    p_.cdrom("MSCD001").unit(0).insert(std::move(disc));
    pass_stats s = disc_pass(p_, *dos_).run();
    s.installed = true;
    check_known_disc(p_, *dos_);
    return s;
  }

  static rig::pc_config config(rig::backend be) {
    rig::pc_config cfg;
    cfg.be = be;
    return cfg;
  }
  rig::pc p_;
  std::unique_ptr<rig::dos_api> dos_;
  std::shared_ptr<input_disc> input_ = std::make_shared<input_disc>();
};

}  // namespace vtx_fuzz
