// libFuzzer target: the program's native build, installed in a fresh
// simulated PC for each input, meets the disc the input stands for (see
// disc_ops.h) and serves a DOS application that lists, looks up and reads
// everything on it. A crash, an ASan or UBSan report, an exception out of the
// rig or a run past the time limit is a finding; DOS errors are not.
#include <cstddef>
#include <cstdint>

#include "fuzz/disc_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtx_fuzz::run_disc(rig::backend::native, vtx_fuzz::image_of(data, size));
  return 0;
}
