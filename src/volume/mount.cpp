// Placeholder until the volume code lands: reports the medium unchanged.
#include "volume/volume.h"

uint16_t mount_volume(uint16_t force) {
  (void)force;
  return 0;
}
