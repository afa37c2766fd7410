# Facts about the machine the plug-in is built for, shared by every folder.
#
#   PLUGIN_GOARCH         architecture part of the executable's name, as the
#                         host spells it: amd64, arm, arm64 (gpx_velmobinary_linux_<arch>).
#   PLUGIN_TEST_EMULATOR  command prefix that runs a target program on the build
#                         machine: empty for a native build, "qemu-arm -L ..." for
#                         a cross build. Its words are separated by single spaces.
#                         Every test target gets it as the compile definition
#                         PLUGIN_TEST_EMULATOR (a string literal) and every test
#                         as the environment variable of the same name; a test
#                         that starts a built program (the plug-in executable)
#                         puts these words in front of the program's path.
include_guard(GLOBAL)

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _plugin_cpu)
if(_plugin_cpu MATCHES "^(x86_64|amd64)$")
  set(_plugin_goarch amd64)
elseif(_plugin_cpu MATCHES "^(aarch64|arm64)")
  set(_plugin_goarch arm64)
elseif(_plugin_cpu MATCHES "^arm")
  set(_plugin_goarch arm)
elseif(_plugin_cpu MATCHES "^(i.86|x86)$")
  set(_plugin_goarch 386)
else()
  set(_plugin_goarch ${_plugin_cpu})
endif()
set(PLUGIN_GOARCH ${_plugin_goarch} CACHE STRING
    "Architecture part of the executable name (the host's spelling)")

if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _plugin_emulator)
else()
  set(_plugin_emulator "")
endif()
# Follows the toolchain file on every configure, so not a cache entry.
set(PLUGIN_TEST_EMULATOR "${_plugin_emulator}")

# plugin_test_program(<target> <out-var>): the path a test starts <target> by
# (with posix_spawn, as the host would). Natively the program itself; in a
# cross build a small script beside it that runs it under the emulator, with
# argv[0] kept as the script's path, so the test needs no emulator logic of
# its own. <out-var> may hold a generator expression: use it in compile
# definitions or test arguments.
function(plugin_test_program target out)
  if(PLUGIN_TEST_EMULATOR STREQUAL "")
    set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.run)
  file(GENERATE OUTPUT ${script}
       CONTENT "#!/bin/sh\n# Runs ${target} under the emulator for the tests.\nexec ${PLUGIN_TEST_EMULATOR} -0 \"$0\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  set(${out} ${script} PARENT_SCOPE)
endfunction()
