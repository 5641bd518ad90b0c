// The rule that matches a redirector request to a claimed drive. The
// services select their drive here; the multiplex dispatcher that calls
// them is not involved.
#pragma once
#include <stdint.h>

enum class drive_key : uint8_t {
  name,    // first byte of the first filename buffer
  search,  // first byte of the search block at the DTA, masked with 1Fh
  cds,     // first byte of the CDS entry at the caller's ES:DI
};

// Sets cur_drive to the first claimed drive matching the key; otherwise sets
// chain_flag and returns false.
bool find_drive(drive_key key);
// Sets cur_drive to the first claimed drive with this DOS drive number (0 =
// A); false, with nothing changed, when none has it.
bool select_drive_no(uint16_t drive_no);

// The first-drive tests of read, seek from end and extended open.
bool sft_is_first_drive();
bool fn1_is_first_drive();
