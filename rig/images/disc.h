// A compact disc as the drive model sees it: tracks, and the 2048 user bytes
// of any sector of a data track.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rig {

struct track {
  uint8_t number = 1;
  bool data = true;     // control byte 40h
  uint32_t start = 0;   // first sector (logical, 0 = 00:02:00)
  uint32_t length = 0;  // sectors
};

class disc {
 public:
  virtual ~disc() = default;
  virtual const std::vector<track>& tracks() const = 0;
  // The 2048 user bytes of absolute sector n; false when n is not in a data
  // track of the disc.
  virtual bool read(uint32_t n, uint8_t* out2048) const = 0;
  uint32_t lead_out() const;  // first sector after the last track
};

// A plain image of 2048-byte sectors, one data track.
std::shared_ptr<disc> open_iso(const std::string& path);
std::shared_ptr<disc> make_iso_disc(std::vector<uint8_t> bytes);
// A CUE sheet with BIN files (MODE1/2048, MODE1/2352, AUDIO tracks).
std::shared_ptr<disc> open_cue(const std::string& path);
// Our own track file: one line per track (see images/README in the code).
std::shared_ptr<disc> open_track_file(const std::string& path);
// By extension: .cue, .trk, else a plain image.
std::shared_ptr<disc> open_disc(const std::string& path);

}  // namespace rig
