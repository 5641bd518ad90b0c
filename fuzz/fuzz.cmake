# The disc fuzz build (-DVTX_FUZZ=ON, CMAKE_CXX_COMPILER=clang++): the rig
# and the program's host build with libFuzzer's coverage, ASan and UBSan, the
# fuzz target vtx-disc-fuzz and the seed maker vtx-make-seeds. Neither the DOS
# program nor the tests are built. scripts/fuzz.sh drives it.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VTX_FUZZ needs clang++ (libFuzzer): -DCMAKE_CXX_COMPILER=clang++")
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)

set(VTX_FUZZ_SAN -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
file(GLOB_RECURSE VTX_FUZZ_PROGRAM CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/resident/*.cpp ${CMAKE_SOURCE_DIR}/src/redir/*.cpp
  ${CMAKE_SOURCE_DIR}/src/volume/*.cpp ${CMAKE_SOURCE_DIR}/src/driver/*.cpp
  ${CMAKE_SOURCE_DIR}/src/extapi/*.cpp ${CMAKE_SOURCE_DIR}/src/install/*.cpp)
file(GLOB_RECURSE VTX_FUZZ_RIG CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/platform/host/*.cpp ${CMAKE_SOURCE_DIR}/rig/*.cpp)
add_library(vtx_rig STATIC ${VTX_FUZZ_PROGRAM} ${VTX_FUZZ_RIG})
target_include_directories(vtx_rig PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_compile_options(vtx_rig PRIVATE -Wall -Wextra ${VTX_FUZZ_SAN})
# Coverage guides the fuzzer through the program only: the rig's own
# branches (memory, gates, the DOS stand-in) would be noise, and slow.
set_source_files_properties(${VTX_FUZZ_PROGRAM} PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
# The simulated memory's copies (every call out of the native program stores
# and reloads its whole data section) go uninstrumented: every access there
# is masked into the machine's own buffer, and checked they would take most of
# the run. Without builtins its copy loops stay loops: as memmove calls they
# would go to the sanitizer's own byte-at-a-time copy.
set_source_files_properties(${CMAKE_SOURCE_DIR}/rig/core/machine.cpp PROPERTIES COMPILE_OPTIONS
  "-fno-sanitize=all;-fno-builtin")
target_link_options(vtx_rig PUBLIC -fsanitize=address,undefined)
# Only the native backend runs here: no VANTORIX.COM is read.
target_compile_definitions(vtx_rig PUBLIC VTX_HOST VTX_DEFAULT_COM="${CMAKE_BINARY_DIR}/VANTORIX.COM"
  VTX_DEFAULT_SYM="${CMAKE_BINARY_DIR}/VANTORIX.SYM" VTX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(vtx_rig PUBLIC PkgConfig::UNICORN)

add_executable(vtx-disc-fuzz ${CMAKE_SOURCE_DIR}/fuzz/disc_fuzz.cpp)
target_compile_options(vtx-disc-fuzz PRIVATE -Wall -Wextra ${VTX_FUZZ_SAN} -fsanitize=fuzzer)
target_link_options(vtx-disc-fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(vtx-disc-fuzz PRIVATE vtx_rig)

add_executable(vtx-make-seeds ${CMAKE_SOURCE_DIR}/fuzz/make_seeds.cpp)
target_compile_options(vtx-make-seeds PRIVATE -Wall -Wextra ${VTX_FUZZ_SAN})
target_link_libraries(vtx-make-seeds PRIVATE vtx_rig)
