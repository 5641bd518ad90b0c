// The names DOS sees for the identifiers of a disc (the FCB form, the
// wildcards and the recording dates are the volume layer's, in
// volume/records.h).
#pragma once
#include <stdint.h>

#include "volume/records.h"

// The name DOS sees for a directory record's identifier, placed as
// to_fcb_name places it. An identifier that is already a DOS name keeps it
// exactly: 1 to 8 characters, a dot and 0 to 3 more, every one a character
// DOS takes in a name once folded to upper case, with a version ";n" at the
// end aside (the one-byte 00h and 01h of "." and ".." count as such). Any
// other gets an alias: its first characters DOS takes, "~", the place of
// its record in its directory in letters, and the first characters of its
// extension. True for an alias. alias_place reads the place back from an
// FCB-form name, or gives no_place when the name is not of that form.
constexpr uint32_t no_place = 0xFFFFFFFFu;
bool dos_name(char* dest, uint8_t length, const char* ident, uint32_t place);
uint32_t alias_place(const char* fcb);
