/* VANTORIX.COM: one segment, image at 0100h. Resident code and data first,
   zero-initialised resident data stored as zeros behind them, then the
   transient start-up part (files named *_init), then the transient
   zero-initialised data, which is not in the file. Nothing resident may
   refer to the start-up part: cmake/dos_report.cmake checks every
   relocation (the link keeps them with -q). */
OUTPUT_FORMAT("elf32-i386")
ENTRY(_start)
SECTIONS
{
  . = 0x100;
  .image : {
    *crt0.asm.o(.text)
    *int2f.asm.o(.text .data .bss)
    /* The path-table lookup is kept by name: the tests call it on the
       emulated CPU. */
    KEEP(*pathtable.cpp.o(.text.*pt_lookup*))
    /* sector_ptr only names sector_buf; no resident code reads it, the
       tests do. */
    KEEP(*sector.cpp.o(.data.sector_ptr))
    EXCLUDE_FILE(*_init.cpp.o *_tail.cpp.o *crt0.asm.o) *(.text .text.*)
    /* Constants and variables by alignment, the widest first, so that
       little fill lies between them. */
    EXCLUDE_FILE(*_init.cpp.o *_tail.cpp.o *crt0.asm.o) *(.rodata)
    EXCLUDE_FILE(*_init.cpp.o *_tail.cpp.o *crt0.asm.o) *(SORT_BY_ALIGNMENT(.rodata.*))
    EXCLUDE_FILE(*_init.cpp.o *_tail.cpp.o *crt0.asm.o) *(.data)
    EXCLUDE_FILE(*_init.cpp.o *_tail.cpp.o *crt0.asm.o) *(SORT_BY_ALIGNMENT(.data.*))
    EXCLUDE_FILE(*_init.cpp.o *_tail.cpp.o *crt0.asm.o) *(.bss COMMON)
    EXCLUDE_FILE(*_init.cpp.o *_tail.cpp.o *crt0.asm.o) *(SORT_BY_ALIGNMENT(.bss.*))
    . = ALIGN(2);
    /* The drive table comes last: only its claimed records stay resident. */
    __resident_end = .;
    *(.drvtab)
    __drive_table_end = .;
    /* The image drives' device (/I): room for its block and runs' table,
       then its code. Start-up lays them out behind the claimed records,
       in front of the sector tail, only when asked for; the room kept here
       means neither copy ever overwrites code still to be copied. */
    . += 3072;
    __image_code = .;
    KEEP(*image_tail.cpp.o(.text .text.*))
    __image_code_end = .;
    /* The sector tail (/M:n): room for its block, then its code. Start-up
       copies the code down behind the claimed records, after its block,
       only when asked for; it never writes above this code's place, so the
       start-up code behind it stays whole until the end. */
    . += 80;
    __tail_code = .;
    KEEP(*sector_tail.cpp.o(.text.sector_tail_read))
    KEEP(*sector_tail.cpp.o(.text.*xms_move*))
    /* The spares' code comes last: without /M:2 or more it is not copied. */
    __tail_spare_code = .;
    KEEP(*sector_tail.cpp.o(.text .text.*))
    __tail_code_end = .;
  }
  /* The start-up part in an output section of its own, right behind: the
     linker merges equal strings (and a string with the end of a longer one)
     only within an output section, so no resident code can end up reading
     a constant from the part DOS gets back ("CD001" inside a start-up
     "MSCD001" did). */
  .startup : {
    *crt0.asm.o(.text.init .data)
    *_init.cpp.o(.text .text.* .rodata .rodata.* .data .data.*)
    . = ALIGN(2);
    __image_end = .;
  }
  .tbss (NOLOAD) : {
    *_init.cpp.o(.bss .bss.* COMMON)
    . = ALIGN(2);
    __bss_end = .;
  }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.init_array*) *(.ctors*) }
  ASSERT(__image_end < 0xF000, "VANTORIX.COM image too large")
  ASSERT(__image_code < __image_code_end, "the image device's code is missing")
  ASSERT(sector_tail_read == __tail_code, "the sector tail's entry must begin its code")
  ASSERT(__tail_spare_code < __tail_code_end, "the spares' code must end the sector tail")
  ASSERT(__bss_end < 0xF000, "VANTORIX.COM leaves no room for its stack")
}
