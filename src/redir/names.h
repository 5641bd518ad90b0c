// DOS names and dates from ISO 9660 identifiers and recording dates.
#pragma once
#include <stdint.h>

void to_fcb_name(char* dest, int16_t length, const char* ident);
uint16_t match_fcb_name(const char* name, const char* pattern);
uint16_t iso_date_to_dos(const uint8_t* rec_date);
uint16_t iso_time_to_dos(const uint8_t* rec_date);
