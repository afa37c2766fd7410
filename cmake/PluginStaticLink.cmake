# Self-contained plug-in executable: the host runs it on a machine that has
# none of our libraries, so with PLUGIN_STATIC_LINK the executable is linked
# against the static archives that Debian ships (gRPC, protobuf, abseil,
# libcurl and what it calls for, OpenSSL, zlib, the C++ runtime) and needs
# nothing at run time beyond the C library, except the few libraries that exist
# only shared (Kerberos GSS-API, SASL, p11-kit, ...). Those are carried in the
# package beside it, in lib/<arch>/, found through the run path $ORIGIN/lib/<arch>.
#
#   plugin_self_contained(<target>)   apply the above to an executable; does
#                                     nothing unless PLUGIN_STATIC_LINK is on.
include_guard(GLOBAL)
include(PluginPlatform)

option(PLUGIN_STATIC_LINK
       "Link the plug-in executable self-contained, for the package" OFF)

# Libraries of the C library itself: always shared, never carried.
set(PLUGIN_SYSTEM_LIBRARIES c m dl pthread rt resolv util anl)
# Matching sonames: the only libraries a target machine must provide.
set(PLUGIN_SYSTEM_SONAME_REGEX
    "^(libc\\.so\\.6|libm\\.so\\.6|libdl\\.so\\.2|libpthread\\.so\\.0|librt\\.so\\.1|libresolv\\.so\\.2|libutil\\.so\\.1|libanl\\.so\\.1|ld-linux.*\\.so\\.[0-9]+)$")

# The pkg-config modules whose static closure the executable may need.
set(PLUGIN_STATIC_PKG_MODULES grpc++ protobuf libcurl openssl zlib)

# Carried libraries, per architecture, since one package holds the executables
# of several: lib/arm/, lib/amd64/.
set(PLUGIN_CARRIED_LIBDIR lib/${PLUGIN_GOARCH})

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
  if(NOT DEFINED CACHE{PLUGIN_STATIC_LINK_LIBRARIES})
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
    message(STATUS "self-contained link: ${CMAKE_LIBRARY_ARCHITECTURE}: "
                   "shared (carried): ${shared}")
    set(PLUGIN_STATIC_LINK_LIBRARIES
        -Wl,--start-group ${archives} -Wl,--end-group ${shared} -pthread -ldl -lrt
        CACHE INTERNAL "link line completing the static archives")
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
  # DT_RPATH rather than DT_RUNPATH: it also serves the carried libraries'
  # own dependencies on each other.
  target_link_options(${target} PRIVATE -Wl,--disable-new-dtags -Wl,--as-needed)
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "$ORIGIN/${PLUGIN_CARRIED_LIBDIR}"
    RULE_LAUNCH_LINK
      "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/self-contained-link.sh ${PLUGIN_READELF} ${tail_file} --")

  # At install: carry every shared library the executable needs, other than
  # the C library's, into lib/ beside it. The executable of the build tree
  # is read, so the order of install rules does not matter.
  set(roots ${CMAKE_FIND_ROOT_PATH})
  if(NOT roots)
    set(roots /)
  endif()
  set(libdirs)
  foreach(root IN LISTS roots)
    string(REGEX REPLACE "/$" "" root "${root}")
    list(APPEND libdirs --libdir ${root}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
                        --libdir ${root}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
                        --libdir ${root}/lib)
  endforeach()
  list(JOIN libdirs " " libdirs)
  install(CODE "
    execute_process(
      COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/carry-libs.sh
              --readelf ${PLUGIN_READELF} ${libdirs}
              $<TARGET_FILE:${target}>
              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PLUGIN_CARRIED_LIBDIR}\"
      COMMAND_ERROR_IS_FATAL ANY)
  ")
endfunction()
