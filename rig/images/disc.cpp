// Disc images for the simulated CD-ROM drives.
//
// Three kinds of file describe a disc:
//
// * A plain image (.iso or anything else): 2048-byte sectors, one data track
//   starting at logical sector 0 (00:02:00). A short last sector reads as if
//   padded with zero bytes.
//
// * A CUE sheet (.cue) with its BIN files. Understood commands:
//     FILE "name.bin" BINARY        (also MOTOROLA; the name may be unquoted)
//     TRACK nn MODE1/2048 | MODE1/2352 | AUDIO
//     INDEX 00 mm:ss:ff             (the track's pregap inside the file)
//     INDEX 01 mm:ss:ff             (where the track starts, within its file)
//     PREGAP mm:ss:ff | POSTGAP mm:ss:ff  (silence not stored in the file)
//   REM, TITLE, PERFORMER, SONGWRITER, CATALOG, ISRC, FLAGS and CDTEXTFILE
//   are ignored. Files are laid out one after the other on the disc. For
//   MODE1/2352 the 2048 user bytes are at offset 16 of each raw sector.
//   Audio tracks are present in the track list but do not read as data.
//
// * A track file (.trk), our own format for a disc of several tracks, one
//   line per track, in track order starting with track 1:
//     data <image path> [at MM:SS:FF]
//     audio <length> [at MM:SS:FF]
//   The image of a data track is a plain 2048-byte-sector image; its path is
//   relative to the track file (quote it with "..." when it holds blanks).
//   An audio length is a number of sectors (N), MM:SS or MM:SS:FF. A track
//   without `at` starts right after the previous one (the first at 00:02:00);
//   `at` places it at that absolute address and must not go back into the
//   previous track. Sectors between tracks belong to no track. '#' starts a
//   comment; blank lines are skipped.
//
// Logical sector = minute * 4500 + second * 75 + frame - 150.
#include "rig/images/disc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rig {

uint32_t disc::lead_out() const {
  uint32_t end = 0;
  for (const auto& t : tracks()) end = std::max(end, t.start + t.length);
  return end;
}

namespace {

// Bytes behind a disc: a file read on demand, or a buffer in memory.
class blob {
 public:
  virtual ~blob() = default;
  virtual uint64_t size() const = 0;
  // Copies n bytes from offset off; bytes past the end read as zero.
  virtual void read_at(uint64_t off, uint8_t* out, size_t n) const = 0;
};

class memory_blob final : public blob {
 public:
  explicit memory_blob(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  uint64_t size() const override { return bytes_.size(); }
  void read_at(uint64_t off, uint8_t* out, size_t n) const override {
    std::memset(out, 0, n);
    if (off >= bytes_.size()) return;
    size_t have = size_t(std::min<uint64_t>(n, bytes_.size() - off));
    std::memcpy(out, bytes_.data() + off, have);
  }

 private:
  std::vector<uint8_t> bytes_;
};

class file_blob final : public blob {
 public:
  // `what` names the file in messages: "disc image", "BIN file", ...
  explicit file_blob(const std::string& path, const char* what = "disc image") : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      throw std::runtime_error(std::string("cannot open ") + what + " '" + path + "': " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw std::runtime_error(std::string(what) + " '" + path + "' is not a regular file");
    }
    size_ = uint64_t(st.st_size);
  }
  ~file_blob() override { ::close(fd_); }
  file_blob(const file_blob&) = delete;
  file_blob& operator=(const file_blob&) = delete;
  uint64_t size() const override { return size_; }
  void read_at(uint64_t off, uint8_t* out, size_t n) const override {
    std::memset(out, 0, n);
    size_t done = 0;
    while (done < n && off + done < size_) {
      ssize_t got = ::pread(fd_, out + done, n - done, off_t(off + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::runtime_error("cannot read '" + path_ + "': " + std::strerror(errno));
      if (got == 0) break;  // the file shrank: the rest reads as zero
      done += size_t(got);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Where the sectors of one track come from.
struct track_source {
  std::shared_ptr<const blob> bytes;
  uint64_t first = 0;      // byte offset of the track's first sector in the blob
  uint32_t stride = 2048;  // bytes per stored sector
  uint32_t user = 0;       // offset of the 2048 user bytes within a stored sector
  uint32_t stored = 0;     // sectors of the track present in the blob
};

class track_disc final : public disc {
 public:
  void add(track t, track_source s) {
    tracks_.push_back(t);
    sources_.push_back(std::move(s));
  }
  const std::vector<track>& tracks() const override { return tracks_; }
  bool read(uint32_t n, uint8_t* out) const override {
    for (size_t i = 0; i < tracks_.size(); ++i) {
      const track& t = tracks_[i];
      if (n < t.start || n - t.start >= t.length) continue;
      const track_source& s = sources_[i];
      uint32_t k = n - t.start;
      if (!t.data || !s.bytes || k >= s.stored) return false;
      s.bytes->read_at(s.first + uint64_t(k) * s.stride + s.user, out, 2048);
      return true;
    }
    return false;
  }

 private:
  std::vector<track> tracks_;
  std::vector<track_source> sources_;
};

std::shared_ptr<disc> plain_disc(std::shared_ptr<const blob> b) {
  auto d = std::make_shared<track_disc>();
  uint64_t sectors = (b->size() + 2047) / 2048;
  if (sectors > 0xFFFFFFu) throw std::runtime_error("disc image too large");
  track t;
  t.number = 1;
  t.data = true;
  t.start = 0;
  t.length = uint32_t(sectors);
  track_source s{std::move(b), 0, 2048, 0, t.length};
  d->add(t, std::move(s));
  return d;
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string relative_to(const std::string& base_file, const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  return dir_of(base_file) + p;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower_ext(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string e = path.substr(dot + 1);
  for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

[[noreturn]] void bad_line(const std::string& file, int line, const std::string& why) {
  throw std::runtime_error(file + ":" + std::to_string(line) + ": " + why);
}

// "mm:ss:ff" (or "mm:ss" when frames are optional) into a sector count.
bool parse_msf(const std::string& s, bool frames_optional, uint32_t& out) {
  unsigned m = 0, sec = 0, f = 0;
  char tail = 0;
  int n = std::sscanf(s.c_str(), "%u:%u:%u%c", &m, &sec, &f, &tail);
  if (n == 3 || (frames_optional && n == 2 && s.find(':') == s.rfind(':'))) {
    if (sec >= 60 || f >= 75 || m > 99) return false;
    out = m * 4500 + sec * 75 + f;
    return true;
  }
  return false;
}

// The words of a line; "..." groups blanks into one word.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::string cur;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      if (end == std::string::npos) end = line.size();
      cur = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) cur += line[i++];
    }
    w.push_back(cur);
  }
  return w;
}

std::vector<std::string> read_lines(const std::string& path, const char* what) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot open ") + what + " '" + path + "': " + std::strerror(errno));
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

}  // namespace

std::shared_ptr<disc> open_iso(const std::string& path) { return plain_disc(std::make_shared<file_blob>(path)); }

std::shared_ptr<disc> make_iso_disc(std::vector<uint8_t> bytes) {
  return plain_disc(std::make_shared<memory_blob>(std::move(bytes)));
}

std::shared_ptr<disc> open_cue(const std::string& path) {
  struct cue_track {
    uint8_t number = 0;
    bool data = true;
    uint32_t stride = 2048, user = 0;
    size_t file = 0;
    int64_t index0 = -1, index1 = -1;  // sectors from the start of the file
    uint32_t pregap = 0, postgap = 0;
    int line = 0;
  };
  std::vector<std::shared_ptr<const blob>> files;
  std::vector<cue_track> tr;
  auto lines = read_lines(path, "CUE sheet");
  for (size_t li = 0; li < lines.size(); ++li) {
    int ln = int(li + 1);
    auto w = words(lines[li]);
    if (w.empty()) continue;
    std::string cmd = upper(w[0]);
    if (cmd == "FILE") {
      if (w.size() < 3) bad_line(path, ln, "FILE needs a name and a type");
      std::string type = upper(w[2]);
      if (type != "BINARY" && type != "MOTOROLA") bad_line(path, ln, "file type " + w[2] + " is not supported");
      try {
        files.push_back(std::make_shared<file_blob>(relative_to(path, w[1]), "BIN file"));
      } catch (const std::runtime_error& e) {
        bad_line(path, ln, e.what());
      }
    } else if (cmd == "TRACK") {
      if (files.empty()) bad_line(path, ln, "TRACK before any FILE");
      if (w.size() < 3) bad_line(path, ln, "TRACK needs a number and a mode");
      cue_track t;
      int num = std::atoi(w[1].c_str());
      if (num < 1 || num > 99) bad_line(path, ln, "track number " + w[1] + " out of range");
      t.number = uint8_t(num);
      std::string mode = upper(w[2]);
      if (mode == "MODE1/2048") {
        t.stride = 2048, t.user = 0;
      } else if (mode == "MODE1/2352") {
        t.stride = 2352, t.user = 16;
      } else if (mode == "AUDIO") {
        t.stride = 2352, t.user = 0, t.data = false;
      } else {
        bad_line(path, ln, "track mode " + w[2] + " is not supported");
      }
      if (!tr.empty() && t.number <= tr.back().number) bad_line(path, ln, "track numbers must go up");
      t.file = files.size() - 1;
      t.line = ln;
      tr.push_back(t);
    } else if (cmd == "INDEX") {
      if (tr.empty()) bad_line(path, ln, "INDEX before any TRACK");
      uint32_t at = 0;
      if (w.size() < 3 || !parse_msf(w[2], false, at)) bad_line(path, ln, "INDEX needs a number and mm:ss:ff");
      if (tr.back().file != files.size() - 1) bad_line(path, ln, "INDEX of a track in an earlier FILE");
      int idx = std::atoi(w[1].c_str());
      if (idx == 0) tr.back().index0 = at;
      if (idx == 1) tr.back().index1 = at;
    } else if (cmd == "PREGAP" || cmd == "POSTGAP") {
      if (tr.empty()) bad_line(path, ln, cmd + " before any TRACK");
      uint32_t len = 0;
      if (w.size() < 2 || !parse_msf(w[1], false, len)) bad_line(path, ln, cmd + " needs mm:ss:ff");
      (cmd == "PREGAP" ? tr.back().pregap : tr.back().postgap) = len;
    } else if (cmd == "REM" || cmd == "TITLE" || cmd == "PERFORMER" || cmd == "SONGWRITER" || cmd == "CATALOG" ||
               cmd == "ISRC" || cmd == "FLAGS" || cmd == "CDTEXTFILE") {
      continue;
    } else {
      bad_line(path, ln, "unknown command " + w[0]);
    }
  }
  if (tr.empty()) throw std::runtime_error(path + ": no tracks");

  // Lay the files out one after another; within a file, a track runs from
  // its INDEX 01 to the next track's first index (or the end of the file).
  auto d = std::make_shared<track_disc>();
  uint32_t file_base = 0;  // disc sector where the current file starts
  uint32_t gaps = 0;       // pregap and postgap sectors added so far
  size_t cur_file = 0;
  std::vector<track> outs;
  std::vector<track_source> srcs;
  for (size_t i = 0; i < tr.size(); ++i) {
    const cue_track& t = tr[i];
    if (t.index1 < 0) bad_line(path, t.line, "track has no INDEX 01");
    const blob& f = *files[t.file];
    while (cur_file < t.file) {  // files between: whole, in stride of their first track
      uint32_t stride = 2352;
      for (const auto& u : tr)
        if (u.file == cur_file) {
          stride = u.stride;
          break;
        }
      file_base += uint32_t((files[cur_file]->size() + stride - 1) / stride);
      ++cur_file;
    }
    uint64_t file_sectors = f.size() / t.stride;
    if (uint64_t(t.index1) > file_sectors) bad_line(path, t.line, "INDEX 01 lies past the end of its file");
    int64_t end = int64_t(file_sectors);  // first sector in the file after this track's data
    if (i + 1 < tr.size() && tr[i + 1].file == t.file) {
      const cue_track& n = tr[i + 1];
      end = n.index0 >= 0 ? n.index0 : n.index1;
      if (end < t.index1) bad_line(path, n.line, "track starts before the previous one");
    }
    gaps += t.pregap;
    track out;
    out.number = t.number;
    out.data = t.data;
    out.start = file_base + gaps + uint32_t(t.index1);
    gaps += t.postgap;
    if (!outs.empty() && out.start < outs.back().start) bad_line(path, t.line, "track starts before the previous one");
    outs.push_back(out);
    srcs.push_back(
        track_source{files[t.file], uint64_t(t.index1) * t.stride, t.stride, t.user, uint32_t(end - t.index1)});
  }
  // A track runs up to where the next one starts; the last one to the end
  // of its data and its postgap.
  for (size_t i = 0; i < outs.size(); ++i) {
    outs[i].length = i + 1 < outs.size() ? outs[i + 1].start - outs[i].start : srcs[i].stored + tr[i].postgap;
    d->add(outs[i], std::move(srcs[i]));
  }
  return d;
}

std::shared_ptr<disc> open_track_file(const std::string& path) {
  auto d = std::make_shared<track_disc>();
  uint32_t next = 0;  // where a track without `at` starts
  uint8_t number = 1;
  auto lines = read_lines(path, "track file");
  for (size_t li = 0; li < lines.size(); ++li) {
    int ln = int(li + 1);
    std::string l = lines[li];
    // '#' outside quotes starts a comment.
    bool quoted = false;
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '"') quoted = !quoted;
      if (l[i] == '#' && !quoted) {
        l.resize(i);
        break;
      }
    }
    auto w = words(l);
    if (w.empty()) continue;
    if (number > 99) bad_line(path, ln, "more than 99 tracks");
    std::string kind = w[0];
    if (w.size() != 2 && !(w.size() == 4 && w[2] == "at"))
      bad_line(path, ln, "expected `data <image> [at MM:SS:FF]` or `audio <length> [at MM:SS:FF]`");
    uint32_t start = next;
    if (w.size() == 4) {
      uint32_t msf = 0;
      if (!parse_msf(w[3], false, msf) || msf < 150)
        bad_line(path, ln, "bad address " + w[3] + " (MM:SS:FF, 00:02:00 or later)");
      start = msf - 150;
      if (start < next) bad_line(path, ln, "track at " + w[3] + " overlaps the previous track");
    }
    track t;
    t.number = number;
    t.start = start;
    track_source s;
    if (kind == "data") {
      std::shared_ptr<file_blob> b;
      try {
        b = std::make_shared<file_blob>(relative_to(path, w[1]), "data track image");
      } catch (const std::runtime_error& e) {
        bad_line(path, ln, e.what());
      }
      t.data = true;
      t.length = uint32_t((b->size() + 2047) / 2048);
      s = track_source{std::move(b), 0, 2048, 0, t.length};
    } else if (kind == "audio") {
      uint32_t len = 0;
      const std::string& a = w[1];
      bool digits = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits && a.size() <= 7) {
        len = uint32_t(std::stoul(a));
      } else if (!parse_msf(a, true, len)) {
        bad_line(path, ln, "bad audio length " + a + " (N sectors, MM:SS or MM:SS:FF)");
      }
      if (len == 0) bad_line(path, ln, "an audio track needs a length");
      t.data = false;
      t.length = len;
    } else {
      bad_line(path, ln, "unknown track kind " + kind + " (data or audio)");
    }
    if (uint64_t(t.start) + t.length + 150 > 100u * 4500) bad_line(path, ln, "track runs past 99:59:74");
    next = t.start + t.length;
    d->add(t, std::move(s));
    ++number;
  }
  if (d->tracks().empty()) throw std::runtime_error(path + ": no tracks");
  return d;
}

std::shared_ptr<disc> open_disc(const std::string& path) {
  std::string e = lower_ext(path);
  if (e == "cue") return open_cue(path);
  if (e == "trk") return open_track_file(path);
  return open_iso(path);
}

}  // namespace rig
