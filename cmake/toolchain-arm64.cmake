# Cross build for 64-bit ARM (arm64, AArch64) with Debian's cross compiler and
# the multiarch :arm64 libraries (scripts/install-deps.sh --arm).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PLUGIN_TARGET_TRIPLET aarch64-linux-gnu)
set(PLUGIN_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
