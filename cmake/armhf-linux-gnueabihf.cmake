# Cross build for 32-bit ARM Linux (hard float), as on Raspberry Pi class
# boards, where long has 32 bits; tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HULLPEEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(HULLPEEL_CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
