# Cross build for 32-bit ARM (armhf: ARMv7, hard float) with Debian's cross
# compiler and the multiarch :armhf libraries (scripts/install-deps.sh --arm).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PLUGIN_TARGET_TRIPLET arm-linux-gnueabihf)
set(PLUGIN_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
