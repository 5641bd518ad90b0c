// Dispatch of served multiplex calls and the rule that matches a request to a
// claimed drive.
#pragma once
#include <stdint.h>

// Called by the multiplex entry on the private stack for AH=11h and AH=15h.
extern "C" void int2f_dispatch();

enum class drive_key : uint8_t {
  name,    // first byte of the first filename buffer
  search,  // first byte of the search block at the DTA, masked with 1Fh
  cds,     // first byte of the CDS entry at the caller's ES:DI
};

// Sets cur_drive to the first claimed drive matching the key; otherwise sets
// chain_flag and returns false.
bool find_drive(drive_key key);

// The first-drive tests of read, seek from end and extended open.
bool sft_is_first_drive();
bool fn1_is_first_drive();
