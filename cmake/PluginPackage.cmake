# What `cmake --install <build> --prefix <dir>` puts beside the executable so
# that <dir> is the folder the host loads. The executable installs itself
# (pkg/); with PLUGIN_STATIC_LINK it needs nothing from the machine
# (PluginStaticLink.cmake).
include_guard(GLOBAL)

# Everything but the executables comes from the front-end build (`npm run
# build`), which writes it to dist/: plugin.json (version from package.json,
# which must match project(), and the date of the build), module.js and its
# source map, README.md, CHANGELOG.md, LICENSE, img/ (logos, screenshots) and
# the dashboards plugin.json includes. An install into dist/ itself adds the
# executable (with PLUGIN_STATIC_LINK, its THIRD_PARTY_NOTICES too) only; an
# install elsewhere copies those files along. Without a front-end build the
# install writes plugin.json, the logos and the dashboards from src/ (the
# date honours SOURCE_DATE_EPOCH), so that the executable can still be
# loaded, but the host shows no settings page and no query editor.
install(CODE "
  set(_built \"${PROJECT_SOURCE_DIR}/dist\")
  set(_dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${_dest}\")
  file(REAL_PATH \"\${_dest}\" _dest)
  if(EXISTS \"\${_built}/plugin.json\" AND EXISTS \"\${_built}/module.js\")
    file(REAL_PATH \"\${_built}\" _built)
    if(NOT _dest STREQUAL _built)
      file(GLOB _frontend LIST_DIRECTORIES true RELATIVE \"\${_built}\" \"\${_built}/*\")
      foreach(_f IN LISTS _frontend)
        if(NOT _f MATCHES \"_linux_(amd64|arm|arm64)$|^THIRD_PARTY_NOTICES$\")
          file(COPY \"\${_built}/\${_f}\" DESTINATION \"\${_dest}\")
        endif()
      endforeach()
      message(STATUS \"Installing: the front-end build from \${_built}\")
    endif()
  else()
    message(STATUS \"Skipping: module.js (the front end is not built: npm run build)\")
    file(READ \"${PROJECT_SOURCE_DIR}/src/plugin.json\" _manifest)
    string(TIMESTAMP _today \"%Y-%m-%d\" UTC)
    string(REPLACE \"%VERSION%\" \"${PROJECT_VERSION}\" _manifest \"\${_manifest}\")
    string(REPLACE \"%TODAY%\" \"\${_today}\" _manifest \"\${_manifest}\")
    file(WRITE \"\${_dest}/plugin.json\" \"\${_manifest}\")
    file(COPY \"${PROJECT_SOURCE_DIR}/src/img\" \"${PROJECT_SOURCE_DIR}/src/dashboards\" DESTINATION \"\${_dest}\")
    message(STATUS \"Installing: \${_dest}/plugin.json (${PROJECT_VERSION}), img/, dashboards/ from src/\")
  endif()
")

# The packaged executable must start in a bare system: no dynamic loader, no
# shared library, an /etc with only the essentials. scripts/package_test.sh
# proves it through the host tool, the demo asset server and a DNS server of
# its own; an ARM executable runs there under the static qemu-user. The test
# comes with the tools (PLUGIN_BUILD_TOOLS), also in the linux-amd64 build,
# which builds no other test.
if(PLUGIN_STATIC_LINK AND DEFINED PLUGIN_EXECUTABLE AND TARGET ${PLUGIN_EXECUTABLE}
   AND (PLUGIN_BUILD_TESTS OR TARGET hostctl))
  enable_testing()
  set(_args
      --cmake ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR}
      --exe $<TARGET_FILE_NAME:${PLUGIN_EXECUTABLE}>
      --readelf ${PLUGIN_READELF})
  if(CMAKE_CROSSCOMPILING)
    find_program(PLUGIN_QEMU_STATIC NAMES ${PLUGIN_QEMU}-static
                 DOC "statically linked qemu-user (qemu-user-static) for the bare-system test")
    if(NOT PLUGIN_QEMU_STATIC)
      # The test then fails and says why; it must not be skipped.
      set(PLUGIN_QEMU_STATIC /usr/bin/${PLUGIN_QEMU}-static)
    endif()
    list(APPEND _args --emulator ${PLUGIN_QEMU_STATIC})
  endif()
  if(TARGET hostctl AND TARGET demo-asset-server)
    list(APPEND _args --hostctl $<TARGET_FILE:hostctl>
                      --asset-server $<TARGET_FILE:demo-asset-server>)
    if(NOT PLUGIN_TEST_EMULATOR STREQUAL "")
      list(APPEND _args --tool-emulator "${PLUGIN_TEST_EMULATOR}")
    endif()
  endif()
  add_test(NAME package_self_contained
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package_test.sh ${_args})
  set_tests_properties(package_self_contained PROPERTIES LABELS integration TIMEOUT 300)
endif()
