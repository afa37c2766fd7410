# Self-contained plug-in executable: the host runs it on a machine that may
# have none of our libraries and another C library or none at all (Grafana's
# Alpine-based image has musl), so with PLUGIN_STATIC_LINK the executable is
# linked from static archives only, the C library and the C++ runtime
# included: no program interpreter, no shared library (static-pie where the
# C library supports it: amd64, arm64; a plain static executable on 32-bit
# ARM). gRPC, protobuf, abseil, OpenSSL, zlib and nghttp2 come from Debian's
# archives; libcurl (HTTP and HTTPS only, threaded resolver) and
# prometheus-cpp from scripts/static-deps.sh, which builds them from Debian's
# sources into PLUGIN_DEPS_PREFIX. The link fails if the result would need
# anything at run time (cmake/self-contained-check.sh).
#
# Host names are resolved by the static C library's own resolver, /etc/hosts
# then DNS: pkg/self_contained.cc keeps it from loading name-service modules.
#
#   plugin_self_contained(<target>)   apply the above to an executable; does
#                                     nothing unless PLUGIN_STATIC_LINK is on.
include_guard(GLOBAL)
include(PluginPlatform)

option(PLUGIN_STATIC_LINK
       "Link the plug-in executable self-contained, for the package" OFF)

# Libraries of the C library itself: linked by the compiler driver (-static-pie).
set(PLUGIN_SYSTEM_LIBRARIES c m dl pthread rt resolv util anl)

# The pkg-config modules whose static closure the executable may need.
set(PLUGIN_STATIC_PKG_MODULES grpc++ protobuf libcurl openssl zlib)

if(PLUGIN_STATIC_LINK)
  set(PLUGIN_DEPS_PREFIX "${PROJECT_SOURCE_DIR}/build/deps/${CMAKE_LIBRARY_ARCHITECTURE}"
      CACHE PATH "libcurl and prometheus-cpp built by scripts/static-deps.sh for this architecture")
  if(NOT EXISTS "${PLUGIN_DEPS_PREFIX}/.built-from")
    message(FATAL_ERROR "PLUGIN_STATIC_LINK needs the static libcurl and prometheus-cpp "
                        "in ${PLUGIN_DEPS_PREFIX}: run scripts/static-deps.sh <debian-arch> "
                        "(scripts/install-deps.sh --arm and scripts/package.sh do)")
  endif()
  # Found before the system's: CURLConfig.cmake, prometheus-cppConfig.cmake, libcurl.pc.
  list(PREPEND CMAKE_PREFIX_PATH "${PLUGIN_DEPS_PREFIX}")
  set(ENV{PKG_CONFIG_PATH} "${PLUGIN_DEPS_PREFIX}/lib/pkgconfig")
endif()

find_program(PLUGIN_READELF NAMES ${CMAKE_LIBRARY_ARCHITECTURE}-readelf readelf REQUIRED)

# _plugin_static_closure(<out>): the -l names of the modules above and of every
# module their static link lines name, in link order, each once.
function(_plugin_static_closure out)
  find_package(PkgConfig REQUIRED)
  set(modules ${PLUGIN_STATIC_PKG_MODULES})
  set(seen)
  set(names)
  while(modules)
    list(POP_FRONT modules module)
    if(module IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${module})
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l ${module}
                    OUTPUT_VARIABLE flags RESULT_VARIABLE rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      continue()
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(flag IN LISTS flags)
      if(NOT flag MATCHES "^-l(.+)$")
        continue()
      endif()
      set(name ${CMAKE_MATCH_1})
      list(APPEND names ${name})
      # libcurl lists what it calls for as plain -l names: follow their modules.
      foreach(candidate lib${name} ${name})
        execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --exists ${candidate}
                        RESULT_VARIABLE exists)
        if(exists EQUAL 0)
          list(APPEND modules ${candidate})
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# _plugin_resolve(<name> <out>): the static archive for -l<name> if there is
# one, else the shared library (by its development link or, when only the run
# time package is installed, its soname), else empty.
function(_plugin_resolve name out)
  if(EXISTS "${PLUGIN_DEPS_PREFIX}/lib/lib${name}.a")
    set(${out} "${PLUGIN_DEPS_PREFIX}/lib/lib${name}.a" PARENT_SCOPE)
    return()
  endif()
  foreach(file lib${name}.a lib${name}.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
      get_filename_component(path "${path}" REALPATH)
      if(file MATCHES "\\.so$")
        set(path "-l${name}")
      endif()
      set(${out} ${path} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  foreach(dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /lib/${CMAKE_LIBRARY_ARCHITECTURE})
    file(GLOB sonames ${dir}/lib${name}.so.[0-9]*)
    if(sonames)
      list(SORT sonames)
      list(GET sonames 0 path)
      set(${out} ${path} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(plugin_self_contained target)
  if(NOT PLUGIN_STATIC_LINK)
    return()
  endif()
  # Worked out again whenever the static libcurl and prometheus-cpp change.
  file(READ "${PLUGIN_DEPS_PREFIX}/.built-from" deps_key)
  string(STRIP "${deps_key}" deps_key)
  string(APPEND deps_key "; C library linked in")
  if(NOT DEFINED CACHE{PLUGIN_STATIC_LINK_LIBRARIES}
     OR NOT "$CACHE{PLUGIN_STATIC_LINK_KEY}" STREQUAL "${deps_key}")
    _plugin_static_closure(names)
    set(archives)
    set(shared)
    foreach(name IN LISTS names)
      if(name IN_LIST PLUGIN_SYSTEM_LIBRARIES)
        continue()
      endif()
      _plugin_resolve(${name} path)
      if(path STREQUAL "")
        message(STATUS "self-contained link: no library for -l${name}, left out")
      elseif(path MATCHES "\\.a$")
        list(APPEND archives ${path})
      else()
        list(APPEND shared ${path})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES archives)
    if(shared)
      message(STATUS "self-contained link: ${CMAKE_LIBRARY_ARCHITECTURE}: "
                     "no static archive for ${shared}: the link will fail")
    endif()
    # Position-independent where the C library has the start file for it
    # (rcrt1.o); the driver then links libc.a, libm.a, libstdc++.a and
    # libgcc.a itself. (Adding -static-libstdc++ -static-libgcc would make it
    # ask for the shared libc again.)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=rcrt1.o
                    OUTPUT_VARIABLE rcrt1 OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${rcrt1}" AND EXISTS "${rcrt1}")
      set(static_mode -static-pie)
    else()
      set(static_mode -static)
    endif()
    set(PLUGIN_STATIC_LINK_LIBRARIES
        -Wl,--start-group ${archives} -Wl,--end-group
        ${shared}
        -pthread
        ${static_mode}
        CACHE INTERNAL "link line completing the static archives")
    set(PLUGIN_STATIC_LINK_KEY "${deps_key}" CACHE INTERNAL "what that link line was worked out for")
  endif()

  # The launcher appends these at the very end of the link line, after every
  # library the targets named, so whatever archive they turned into finds
  # its dependencies after it.
  set(tail_file ${CMAKE_BINARY_DIR}/${target}.link-tail)
  list(JOIN PLUGIN_STATIC_LINK_LIBRARIES "\n" tail)
  set(old "")
  if(EXISTS ${tail_file})
    file(READ ${tail_file} old)
  endif()
  if(NOT old STREQUAL "${tail}\n")
    file(WRITE ${tail_file} "${tail}\n")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${tail_file})
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/pkg/self_contained.cc)
  # Sections nothing refers to are dropped (libcurl and prometheus-cpp are
  # compiled with a section per function).
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
  # The relative relocations of the position-independent executable packed
  # (DT_RELR, which the static glibc 2.36 applies itself at start): a
  # megabyte less to read and map at start.
  #
  # On the 64-bit architectures lld also lays out the functions that run from
  # exec to the handshake side by side (the list: scripts/startup-order.sh;
  # the same link names on both), so start-up maps a few hundred kilobytes of
  # code instead of pages all over the executable, and the idle plug-in keeps
  # that much less resident. lld 16 is the first that packs relocations for
  # glibc. Without it, GNU ld packs them for x86-64 only.
  if(PLUGIN_GOARCH STREQUAL "amd64" OR PLUGIN_GOARCH STREQUAL "arm64")
    find_program(PLUGIN_LLD NAMES ld.lld PATHS /usr/lib/llvm-16/bin
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    set(order_file ${PROJECT_SOURCE_DIR}/pkg/startup-order.txt)
    if(PLUGIN_LLD)
      get_filename_component(lld_dir ${PLUGIN_LLD} DIRECTORY)
      target_link_options(${target} PRIVATE -B${lld_dir}/ -fuse-ld=lld -Wl,-z,pack-relative-relocs
                          -Wl,--symbol-ordering-file=${order_file} -Wl,--no-warn-symbol-ordering)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
    else()
      message(WARNING "lld 16 not found (scripts/install-deps.sh installs lld-16): "
                      "${target} is linked without its start-up order")
      if(PLUGIN_GOARCH STREQUAL "amd64")
        target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
      endif()
    endif()
  endif()
  # The install puts this executable's third-party notices beside it, from
  # the linker's trace the launcher keeps (scripts/package.sh writes those of
  # all three executables into dist/ after their installs).
  find_program(PLUGIN_NODE NAMES node nodejs REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  install(CODE "
    set(_notices \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/THIRD_PARTY_NOTICES\")
    execute_process(
      COMMAND \"${PLUGIN_NODE}\" \"${PROJECT_SOURCE_DIR}/scripts/third-party-notices.js\" write
              \"\${_notices}\" \"$<TARGET_FILE:${target}>.link-inputs\"
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"scripts/third-party-notices.js could not write \${_notices}\")
    endif()
    message(STATUS \"Installing: \${_notices}\")
  ")
  set_target_properties(${target} PROPERTIES
    RULE_LAUNCH_LINK
      "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/self-contained-link.sh ${PLUGIN_READELF} ${tail_file} --")
endfunction()
