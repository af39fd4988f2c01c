# What the cross builds for other Linux hosts share: Debian's cross compiler
# for HULLPEEL_CROSS_TRIPLE, its libraries, a static link so that qemu-user
# (HULLPEEL_CROSS_EMULATOR) needs none of them at run time. The toolchain file
# of each host sets those two and CMAKE_SYSTEM_PROCESSOR, then includes this.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${HULLPEEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HULLPEEL_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${HULLPEEL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HULLPEEL_CROSS_EMULATOR})
