# Unit tests (GoogleTest) and end-to-end tests of the executable. Cross builds
# compile GoogleTest from Debian's sources and run everything through
# CMAKE_CROSSCOMPILING_EMULATOR.

if(CMAKE_CROSSCOMPILING)
  set(HULLPEEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${HULLPEEL_GOOGLETEST_SOURCE} googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_executable(hullpeel_unit_tests
  src/testing/dc42_fixture.cc
  src/image/header_test.cc
  src/image/backup_test.cc
  src/image/temporary_file_test.cc
  src/image/strip_test.cc
  src/platform/retry_test.cc)
# Each system's own tests sit beside its files.
if(WIN32)
  target_sources(hullpeel_unit_tests PRIVATE src/platform/win32/file_access_win32_test.cc
    src/platform/win32/run_guard_win32_test.cc)
else()
  target_sources(hullpeel_unit_tests PRIVATE src/platform/linux/file_access_linux_test.cc
    src/platform/linux/run_guard_linux_test.cc src/platform/linux/attributes_linux_test.cc)
endif()
target_include_directories(hullpeel_unit_tests PRIVATE src/testing)
target_link_libraries(hullpeel_unit_tests PRIVATE hullpeel_core GTest::gtest_main)
if(CMAKE_CROSSCOMPILING)
  target_link_options(hullpeel_unit_tests PRIVATE -static)
endif()
# Under Wine every test shares the prefix's server, up from before the first
# test until after the last. A server that a test's run started would keep
# that run's standard error and its folder (a mount to be unmounted) for as
# long as the other tests keep the server busy.
if(WIN32)
  # Its standard streams are not CTest's, which would wait for the server.
  add_test(NAME wine_server_up COMMAND sh -c
    "exec </dev/null >/dev/null 2>&1; wineserver -k; wineserver -p && wine cmd /c exit")
  add_test(NAME wine_server_down COMMAND wineserver -k)
  set_tests_properties(wine_server_up PROPERTIES FIXTURES_SETUP wine_server TIMEOUT 300)
  set_tests_properties(wine_server_down PROPERTIES FIXTURES_CLEANUP wine_server)
  set(HULLPEEL_TEST_FIXTURES FIXTURES_REQUIRED wine_server)
endif()
gtest_discover_tests(hullpeel_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES ${HULLPEEL_TEST_FIXTURES})

set(HULLPEEL_TEST_RUNNER "${CMAKE_CROSSCOMPILING_EMULATOR}")

# One CTest entry <file>.<Class> per class of tests/<file>_test.py that this
# build runs (one per case for a class marked one_entry_per_case), so that the
# slow ones run side by side. The file lists them itself, given the options
# its tests run with; an executable's path, not known yet, is left out.
function(hullpeel_end_to_end_tests file timeout)
  set(script ${CMAKE_CURRENT_SOURCE_DIR}/tests/${file}_test.py)
  set(arguments --exe $<TARGET_FILE:hullpeel> ${ARGN})
  string(REGEX REPLACE "\\$<[^>]*>" "unknown" listing_arguments "${arguments}")
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${script} "--runner=${HULLPEEL_TEST_RUNNER}" ${listing_arguments} --list-entries
    OUTPUT_VARIABLE entries ERROR_VARIABLE listing_errors RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${script} did not list its tests: ${listing_errors}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script}
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/harness.py)
  string(REPLACE "\n" ";" entries "${entries}")
  foreach(entry IN LISTS entries)
    if(entry)
      add_test(NAME ${file}.${entry}
        COMMAND ${Python3_EXECUTABLE} ${script} "--runner=${HULLPEEL_TEST_RUNNER}" ${arguments} ${entry})
      set_tests_properties(${file}.${entry} PROPERTIES TIMEOUT ${timeout} ${HULLPEEL_TEST_FIXTURES})
    endif()
  endforeach()
endfunction()
# strace, valgrind, packages and loop devices want a native build without sanitizers.
set(native_release OFF)
if(NOT CMAKE_CROSSCOMPILING AND NOT HULLPEEL_SANITIZE)
  set(native_release ON)
endif()
if(WIN32)
  # For the pause on a system without COMSPEC, beside a planted cmd.exe.
  foreach(helper without_comspec planted_cmd holder)
    add_executable(hullpeel_${helper} src/testing/${helper}_win32.cc)
    target_link_options(hullpeel_${helper} PRIVATE -static)
  endforeach()
  # The holder's wmain takes its file names as Windows gives them.
  target_link_options(hullpeel_holder PRIVATE -municode)
  set(pause_helper_options
    --without-comspec $<TARGET_FILE:hullpeel_without_comspec>
    --planted-cmd $<TARGET_FILE:hullpeel_planted_cmd>)
endif()
hullpeel_end_to_end_tests(cli 600 --version ${PROJECT_VERSION} ${pause_helper_options})
hullpeel_end_to_end_tests(independent_tools 600)

if(native_release)
  set(strace_option --strace)
endif()
hullpeel_end_to_end_tests(concurrency 1200 ${strace_option})
# Ctrl+C and every other signal that ends a run, natively after each call
# strace holds the run at, under Wine (which hands a SIGINT over as Ctrl+C)
# at the runs strace holds.
if(WIN32)
  # A scanner at the backup while the rename is tried again.
  set(interrupts_options --holder $<TARGET_FILE:hullpeel_holder>)
endif()
hullpeel_end_to_end_tests(interrupts 1200 ${strace_option} ${interrupts_options})

# Emulators, scanners and runs from another environment at the same files. The
# Windows build also meets runs of the native release build, when one is built.
if(WIN32)
  # The presets build each one in a folder of its own beside this build's,
  # named after the preset.
  get_filename_component(builds_folder ${CMAKE_BINARY_DIR} DIRECTORY)
  set(HULLPEEL_NATIVE_EXE ${builds_folder}/release/hullpeel CACHE FILEPATH
    "the native build that runs beside the Windows one in the tests of other programs")
  set(other_programs_options --holder $<TARGET_FILE:hullpeel_holder> --native-exe ${HULLPEEL_NATIVE_EXE})
elseif(native_release)
  set(other_programs_options --strace)
endif()
hullpeel_end_to_end_tests(other_programs 600 ${other_programs_options})
# Lowering the kernel's lease-break time changes it for the whole machine: a
# lease of another test broken in that moment would be broken after a
# second, not 45. The entry that lowers it runs alone.
if(TEST other_programs.Lease)
  set_tests_properties(other_programs.Lease PROPERTIES RUN_SERIAL ON)
endif()

# The file over 4 GiB is written by the native release build, the Windows one
# and the 32-bit ARM one, where long has 32 bits.
if(WIN32 OR CMAKE_SYSTEM_PROCESSOR STREQUAL "arm" OR native_release)
  set(large_file_option --large)
endif()
hullpeel_end_to_end_tests(hostile_paths 1800 ${large_file_option} ${strace_option})

# Loop devices and FUSE drivers: the native release build and the Windows one.
# Natively also a FUSE file system of the tests' own that takes large writes
# only in pieces, where libfuse3's headers are installed.
if(native_release)
  find_package(PkgConfig)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
  endif()
  if(FUSE3_FOUND)
    add_executable(hullpeel_piecemeal_fs src/testing/piecemeal_fs_linux.cc)
    target_link_libraries(hullpeel_piecemeal_fs PRIVATE PkgConfig::FUSE3)
    set(file_systems_options --piecemeal-fs $<TARGET_FILE:hullpeel_piecemeal_fs>)
  endif()
endif()
if(WIN32 OR native_release)
  hullpeel_end_to_end_tests(file_systems 600 ${file_systems_options})
endif()

if(WIN32)
  hullpeel_end_to_end_tests(windows_executable 600 --version ${PROJECT_VERSION} --objdump ${CMAKE_OBJDUMP})
endif()

# Packages are made from release builds, never from a sanitized one.
if(WIN32)
  set(HULLPEEL_PACKAGE_KIND zip)
elseif(native_release)
  set(HULLPEEL_PACKAGE_KIND deb)
endif()
if(HULLPEEL_PACKAGE_KIND)
  add_test(NAME packages
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_test.py
      --build-dir ${CMAKE_CURRENT_BINARY_DIR}
      --version ${PROJECT_VERSION}
      --kind ${HULLPEEL_PACKAGE_KIND})
  if(WIN32)
    set_tests_properties(packages PROPERTIES ${HULLPEEL_TEST_FIXTURES})
  endif()
endif()

# A missing clang-format fails this test rather than dropping it.
find_program(HULLPEEL_CLANG_FORMAT clang-format)
if(NOT CMAKE_CROSSCOMPILING)
  file(GLOB_RECURSE formatted_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/src/*.h)
  add_test(NAME clang_format COMMAND ${HULLPEEL_CLANG_FORMAT} --dry-run --Werror ${formatted_sources})
endif()

if(native_release)
  hullpeel_end_to_end_tests(fault_injection 900)
  add_test(NAME benchmark_runs
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/bench.sh --quick --exe $<TARGET_FILE:hullpeel>)
  set_tests_properties(benchmark_runs PROPERTIES
    TIMEOUT 900
    RUN_SERIAL ON
    PASS_REGULAR_EXPRESSION "\\| 1440K \\| by hand \\| [0-9.]+ \\|.*wall time <= 1/25 of floptool")
endif()
