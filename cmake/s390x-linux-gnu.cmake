# Cross build for 64-bit IBM Z, a big-endian Linux host; tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(HULLPEEL_CROSS_TRIPLE s390x-linux-gnu)
set(HULLPEEL_CROSS_EMULATOR qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
