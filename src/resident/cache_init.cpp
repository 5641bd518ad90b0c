// Start-up: the empty directory-entry cache of each claimed letter.
#include "resident/state.h"

void link_cache_list(drive_rec& d) {
  // root -> cache[0] -> ... -> the last cache record -> root, and back
  // through prev.
  for (uint8_t k = 0; k <= cache_records; ++k) {
    dir_entry& e = entry_at(d, k);
    e.next = uint8_t(k == cache_records ? link_root : k + 1);
    e.prev = uint8_t(k == 0 ? cache_records : k - 1);
  }
  d.root.dir_no = 1;
}
