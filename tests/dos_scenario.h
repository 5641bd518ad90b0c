// Scenarios seen from a DOS application: the kernels every file-service test
// runs under, and a PC with the program on D: and a disc in its drive.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/disc.h"
#include "scenario.h"

namespace vtx_test {

struct kernel_case {
  const char* name;
  rig::dos_config dos;
  bool carry;  // CF set on entry to every INT 21h
};
// Both record layouts, both kernel flavours, and CF set or clear on entry
// (a service that forgets to clear it fails).
inline const kernel_case kernels[] = {
    {"MS-DOS 3.30", {3, 30, 'E', rig::kernel_flavour::msdos}, false},
    {"MS-DOS 3.30, CF set", {3, 30, 'E', rig::kernel_flavour::msdos}, true},
    {"MS-DOS 6.22", {6, 22, 'E', rig::kernel_flavour::msdos}, false},
    {"MS-DOS 6.22, CF set", {6, 22, 'E', rig::kernel_flavour::msdos}, true},
    {"FreeDOS 6.22", {6, 22, 'E', rig::kernel_flavour::freedos}, false},
    {"FreeDOS 3.31, CF set", {3, 31, 'E', rig::kernel_flavour::freedos}, true},
};

// The program on D: (unit 0 of MSCD001) with a disc, mounted by a first
// request, and an application calling INT 21h; optionally a spy below the
// program that sees what it passes on.
struct cd_pc {
  rig::pc p;
  rig::cdrom_driver& drv;
  std::optional<chain_spy> below;
  rig::dos_api dos;
  bool mounted;  // the first request (chdir to the root) succeeded
  cd_pc(rig::pc_config c, std::vector<uint8_t> image, bool carry, bool spy_below = false)
      : p(c), drv(p.add_cdrom("MSCD001", 1)), dos(p) {
    if (spy_below) below.emplace(p);
    drv.unit(0).insert(rig::make_iso_disc(std::move(image)));
    EXPECT_EQ(p.run("/D:MSCD001").exit_code, 0);
    dos.carry_in = carry;
    mounted = dos.chdir("D:\\").ok;
    drv.log.clear();
  }
  // Logical sectors read since the log was at mark.
  std::vector<uint32_t> reads(size_t mark) const {
    std::vector<uint32_t> v;
    for (size_t i = mark; i < drv.log.size(); ++i)
      if (drv.log[i].command == 128)
        for (uint32_t s = 0; s < drv.log[i].count; ++s) v.push_back(drv.log[i].start + s);
    return v;
  }
  drive_rec table() { return drive(p, 0); }
  const rig::dos::redir_call& last_redir() { return p.kernel().redir_log.back(); }
};

}  // namespace vtx_test
