// libFuzzer target: the program's native build, installed once in a
// simulated PC that stays for the whole process, meets each disc the input
// stands for (see disc_ops.h) swapped into its drive and serves a DOS
// application that lists, looks up and reads everything on it; then a known
// disc is swapped back in and must read right. A crash, an ASan or UBSan
// report, an exception out of the rig or a run past the time limit is a
// finding; DOS errors are not.
#include <cstddef>
#include <cstdint>

#include "fuzz/disc_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vtx_fuzz::disc_rig rig(rig::backend::native);
  rig.run_input(data, size);
  return 0;
}
