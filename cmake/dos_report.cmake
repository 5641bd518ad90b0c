# After the DOS link: writes the symbol table the rig reads, prints the
# resident size and fails when the image passes its limits.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed")
endif()
file(WRITE ${SYM} "${syms}")
# The drive table is the last resident object; start-up keeps only the
# records of the letters it claims.
foreach(sym drive_table __drive_table_end __bss_end)
  string(REGEX MATCH "([0-9a-f]+) [A-Za-z] ${sym}\n" m "${syms}")
  if(CMAKE_MATCH_1 STREQUAL "")
    message(FATAL_ERROR "layout symbol ${sym} missing")
  endif()
  math(EXPR at_${sym} "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
endforeach()
set(table ${at_drive_table})
math(EXPR rec "(${at___drive_table_end} - ${table}) / 10")
set(top ${at___bss_end})
file(SIZE ${COM} com_size)
# Resident in the program's own block, the part from 0100h on is moved down
# over the PSP's tail, behind its first 60h bytes (crt0.asm's PSP_KEPT):
# 160 bytes fewer than its offsets say.
set(psp_tail 160)
set(line "")
foreach(n 1 2 10)
  math(EXPR res_${n} "${table} + ${n} * ${rec} - ${psp_tail}")
  math(EXPR paras_${n} "${res_${n}} / 16 + 1")
  string(APPEND line " ${n} letter(s) ${res_${n}} bytes (${paras_${n}} paragraphs);")
endforeach()
set(res ${res_10})
message(STATUS "VANTORIX.COM: ${com_size} bytes on disk; resident from the PSP with${line} drive record ${rec} bytes; image top ${top}")
# Where it goes: an upper memory block when DOS or the XMS driver has one
# that fits (the driver's holds the stub that releases it too, 24 bytes:
# upper_release_stub_bytes in src/platform/platform.h), else conventional
# memory, as with /C. An upper block holds the whole PSP.
math(EXPR upper_1 "${res_1} + ${psp_tail}")
math(EXPR upper_paras_1 "${upper_1} / 16 + 1")
math(EXPR xms_paras_1 "(${upper_1} + 24) / 16 + 1")
math(EXPR conv_1 "${paras_1} * 16 + 16")
message(STATUS "VANTORIX.COM: with 1 letter resident in an upper memory block of ${upper_paras_1} paragraphs from DOS "
               "or ${xms_paras_1} from the XMS driver, 0 bytes of conventional memory; without one (or with /C) "
               "in conventional memory, ${conv_1} bytes with its MCB")
# Nothing in the resident part may refer to the start-up part, which is
# given back when the program stays resident: no call or jump, and no
# address of a constant or variable either (the entry's jump to start-up at
# 0100h is the one reference that must). The link keeps every relocation
# (-q), so each reference the linker resolved is looked at, whatever the
# instruction or datum that holds it. The drive table behind __resident_end
# is resident for the claimed records; everything from __drive_table_end on
# (start-up code, constants, data, and the transient zero-initialised data
# behind the image) is not.
foreach(sym __resident_end __drive_table_end)
  string(REGEX MATCH "([0-9a-f]+) [A-Za-z] ${sym}\n" m "${syms}")
  math(EXPR at_${sym} "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
endforeach()
set(resident_end ${at___resident_end})
set(startup_start ${at___drive_table_end})
execute_process(COMMAND ${READELF} -rW ${ELF} OUTPUT_VARIABLE rels RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed")
endif()
string(REGEX MATCHALL "\n[0-9a-f]+ +[0-9a-f]+ +R_386_[A-Z0-9_]+" rel_lines "${rels}")
list(LENGTH rel_lines rel_count)
if(rel_count EQUAL 0)
  message(FATAL_ERROR "the DOS link kept no relocations (ld -q): the resident part cannot be checked")
endif()
file(READ ${COM} image HEX)
# The input section (and its object file) that holds an address, from the
# link map, for the messages.
file(READ ${MAP} map)
string(FIND "${map}" "Linker script and memory map" map_start)
string(SUBSTRING "${map}" ${map_start} -1 map)
function(section_at addr out)
  string(REGEX MATCHALL "\n (\\.[^ \n]+)[ \n]+0x([0-9a-f]+) +0x([0-9a-f]+) ([^\n]+)" secs "${map}")
  foreach(sec ${secs})
    string(REGEX MATCH "\n (\\.[^ \n]+)[ \n]+0x([0-9a-f]+) +0x([0-9a-f]+) ([^\n]+)" m "${sec}")
    math(EXPR from "0x${CMAKE_MATCH_2}" OUTPUT_FORMAT DECIMAL)
    math(EXPR to "0x${CMAKE_MATCH_2} + 0x${CMAKE_MATCH_3}" OUTPUT_FORMAT DECIMAL)
    if(addr GREATER_EQUAL from AND addr LESS to)
      get_filename_component(obj "${CMAKE_MATCH_4}" NAME)
      math(EXPR off "${addr} - ${from}" OUTPUT_FORMAT HEXADECIMAL)
      set(${out} "${CMAKE_MATCH_1}+${off} of ${obj}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "no input section" PARENT_SCOPE)
endfunction()
foreach(line ${rel_lines})
  string(REGEX MATCH "([0-9a-f]+) +[0-9a-f]+ +(R_386_[A-Z0-9_]+)" m "${line}")
  set(at_hex ${CMAKE_MATCH_1})
  math(EXPR at "0x${at_hex}" OUTPUT_FORMAT DECIMAL)
  set(type ${CMAKE_MATCH_2})
  if(at LESS 256 OR NOT at LESS resident_end OR at EQUAL 257)
    continue()  # not resident, or the entry's jump at 0100h
  endif()
  if(type MATCHES "^R_386_(PC)?(8|16|32)$")
    set(width ${CMAKE_MATCH_2})
    math(EXPR width "${width} / 8")
  else()
    message(FATAL_ERROR "resident relocation ${type} at 0x${at_hex} is of a kind this check does not know")
  endif()
  # The value the linker stored there, little-endian.
  math(EXPR pos "(${at} - 256) * 2")
  set(value 0)
  foreach(k RANGE 1 ${width})
    math(EXPR bpos "${pos} + (${width} - ${k}) * 2")
    string(SUBSTRING "${image}" ${bpos} 2 byte)
    math(EXPR value "(${value} << 8) | 0x${byte}" OUTPUT_FORMAT DECIMAL)
  endforeach()
  if(type MATCHES "PC")
    # Relative to the end of the field, which ends the instruction.
    math(EXPR value "(${value} + ${at} + ${width}) & ((1 << (${width} * 8)) - 1)" OUTPUT_FORMAT DECIMAL)
  endif()
  if(value GREATER_EQUAL startup_start)
    section_at(${at} from)
    section_at(${value} to)
    file(REMOVE ${COM} ${SYM})  # no binary that would fail on DOS is left to run
    math(EXPR at_hex "${at}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR value_hex "${value}" OUTPUT_FORMAT HEXADECIMAL)
    message(FATAL_ERROR "the resident part at ${at_hex} (${from}, ${type}) refers to ${value_hex} (${to}) "
                        "in the start-up part, which is given back at going resident")
  endif()
endforeach()
# The sector tail's code and the image device's code are copied behind the
# claimed drive records, so they must hold no address fixed at link time: no
# relocation may fall into them but a relative branch, and no branch may
# leave them.
function(check_copied from_sym to_sym what)
  foreach(sym ${from_sym} ${to_sym})
    string(REGEX MATCH "([0-9a-f]+) [A-Za-z] ${sym}\n" m "${syms}")
    if(CMAKE_MATCH_1 STREQUAL "")
      message(FATAL_ERROR "layout symbol ${sym} missing")
    endif()
    math(EXPR at_${sym} "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
  endforeach()
  set(lo ${at_${from_sym}})
  set(hi ${at_${to_sym}})
  if(NOT lo LESS hi)
    message(FATAL_ERROR "${what} is missing")
  endif()
  foreach(line ${rel_lines})
    string(REGEX MATCH "([0-9a-f]+) +[0-9a-f]+ +(R_386_[A-Z0-9_]+)" m "${line}")
    set(at_hex ${CMAKE_MATCH_1})
    set(type ${CMAKE_MATCH_2})
    math(EXPR at "0x${at_hex}" OUTPUT_FORMAT DECIMAL)
    # Relative branches are allowed; where they lead is checked below.
    if(NOT type MATCHES "^R_386_PC" AND at GREATER_EQUAL lo AND at LESS hi)
      section_at(${at} where)
      message(FATAL_ERROR "${what} at 0x${at_hex} (${where}, ${type}) holds an address "
                          "fixed at link time: it must run wherever it is copied")
    endif()
  endforeach()
  execute_process(COMMAND ${OBJDUMP} -d -M i8086 --no-show-raw-insn --start-address=${lo}
                          --stop-address=${hi} ${ELF}
                  OUTPUT_VARIABLE dis RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed")
  endif()
  string(REGEX MATCHALL " [0-9a-f]+:\t(call|j)[a-z]*[ ]+[0-9a-f]+ <[^>\n]*>" branches "${dis}")
  foreach(b ${branches})
    string(REGEX MATCH " ([0-9a-f]+):\t[a-z]+[ ]+([0-9a-f]+) <([^>]*)>" m "${b}")
    math(EXPR target "0x${CMAKE_MATCH_2}" OUTPUT_FORMAT DECIMAL)
    if(target LESS lo OR NOT target LESS hi)
      message(FATAL_ERROR "${what} at ${CMAKE_MATCH_1}h branches to ${CMAKE_MATCH_3} outside it")
    endif()
  endforeach()
  set(at_${from_sym} ${lo} PARENT_SCOPE)
  set(at_${to_sym} ${hi} PARENT_SCOPE)
endfunction()
check_copied(__tail_code __tail_code_end "the sector tail's code")
check_copied(__image_code __image_code_end "the image device's code")
math(EXPR image_code "${at___image_code_end} - ${at___image_code}")
message(STATUS "VANTORIX.COM: image device code ${image_code} bytes (resident only with /I)")
math(EXPR tail_code "${at___tail_code_end} - ${at___tail_code}")
message(STATUS "VANTORIX.COM: sector tail code ${tail_code} bytes (resident only with /M:2 or more)")
if(top GREATER 61440)
  message(FATAL_ERROR "VANTORIX.COM does not leave 4 KiB of stack below 64 KiB (top ${top})")
endif()
if(res GREATER 40960)
  message(FATAL_ERROR "resident part is ${res} bytes, over its 40 KiB limit")
endif()
