# What every cross build with Debian's cross compilers has in common; included
# by toolchain-<arch>.cmake after it set
#   PLUGIN_TARGET_TRIPLET   the multiarch triplet (arm-linux-gnueabihf, ...)
#   PLUGIN_QEMU             the qemu-user program for the target (qemu-arm, ...)
# and CMAKE_SYSTEM_PROCESSOR.
#
# Libraries, headers, package configurations and pkg-config files come from the
# target side only. Programs that run during the build (protoc, grpc_cpp_plugin,
# flatc) are always the build machine's: find_program never looks into the
# target root. Test programs run under qemu-user, which CTest and
# gtest_discover_tests do through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${PLUGIN_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PLUGIN_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PLUGIN_TARGET_TRIPLET})

# Debian multiarch keeps the target's libraries under /usr/lib/<triplet> (root
# "/") and the cross C library under /usr/<triplet>.
set(CMAKE_FIND_ROOT_PATH /usr/${PLUGIN_TARGET_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PLUGIN_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# qemu-user runs the target's programs against the multiarch C library of the
# target (libc6:<arch>, as on the board); "-L /" keeps qemu from looking
# anywhere else. The cross toolchain's own copy under /usr/<triplet> is for
# linking only: threads crash under qemu with it.
if(EXISTS /usr/bin/${PLUGIN_QEMU})
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${PLUGIN_QEMU} -L /)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLUGIN_QEMU} -L /)
endif()
