// Start-up, removal and console output.
#pragma once
#include <stdint.h>

void print_str(const char* text);
void print_hex(uint16_t value);
// Decimal, without leading zeros (start-up only).
void print_dec(uint16_t value);

// Removal (INT 2Fh AX=1104h).
void redir_uninstall();

// The transient start-up run; does not return.
extern "C" [[noreturn]] void vtx_main();
