/*
 * Holds the storage that the multiplex entry and the services share: cur_drive selects the drive
 * record a request works on, and caller_regs carries its result back.
 */
#include "resident/state.h"

DRIVE_TABLE drive_rec drive_table[max_drives];
RESIDENT uint16_t drive_count = 1;
RESIDENT uint16_t first_drive = no_first_drive;
RESIDENT uint16_t cur_drive;
RESIDENT driver_rec driver_table[max_drivers];
RESIDENT char driver_names[max_driver_names][driver_name_max + 1];
RESIDENT uint8_t driver_count;
RESIDENT farptr open_files[max_open_files];

RESIDENT regs16 caller_regs;
RESIDENT uint8_t chain_flag;
RESIDENT uint16_t busy_flag;
RESIDENT farptr prev_int2f;
RESIDENT uint8_t private_stack[private_stack_size];
RESIDENT uint16_t private_sp;

RESIDENT uint16_t own_psp;

RESIDENT farptr sda_dta;
RESIDENT farptr sda_psp;
RESIDENT farptr sda_fn1;
RESIDENT farptr sda_srch_attr;
RESIDENT farptr sda_cur_sft;
RESIDENT farptr sda_ext_action;
RESIDENT farptr sda_caller_frame;
RESIDENT farptr nul_device;

// +0 next header, +4 name (blank here), +0Ch attributes: 0800h remote.
RESIDENT uint16_t remote_header[7] = {0, 0, 0, 0, 0, 0, 0x0800};

// The index is not checked, so cur_drive must already be below max_drives; it counts table
// records, not DOS drive numbers.
drive_rec& cur_rec() { return drive_table[cur_drive]; }

void set_result_error(uint16_t code) {
  // Replaces the caller's AX, while the OR below leaves every flag but carry as it was.
  caller_regs.ax = code;
  caller_regs.flags |= flag_cf;
}
