# What `cmake --install <build> --prefix <dir>` puts beside the executable so
# that <dir> is the folder the host loads. The executable installs itself
# (pkg/); with PLUGIN_STATIC_LINK it needs only the C library
# (PluginStaticLink.cmake).
include_guard(GLOBAL)

# Everything but the executables comes from the front-end build (`npm run
# build`), which writes it to dist/: plugin.json (version from package.json,
# which must match project(), and the date of the build), module.js and its
# source map, README.md, CHANGELOG.md, LICENSE, img/ (logos, screenshots) and
# the dashboards plugin.json includes. An install into dist/ itself adds the
# executable only; an install elsewhere copies those files along. Without a
# front-end build the install writes plugin.json, the logos and the dashboards
# from src/ (the date honours SOURCE_DATE_EPOCH), so that the executable can
# still be loaded, but the host shows no settings page and no query editor.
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
        if(NOT _f MATCHES \"_linux_(amd64|arm|arm64)$\")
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

# The packaged executable of a cross build must start on a board that has only
# the C library: scripts/package_test.sh proves it under qemu, through the
# host tool and the demo asset server when they are built.
if(PLUGIN_BUILD_TESTS AND PLUGIN_STATIC_LINK AND CMAKE_CROSSCOMPILING
   AND CMAKE_CROSSCOMPILING_EMULATOR
   AND DEFINED PLUGIN_EXECUTABLE AND TARGET ${PLUGIN_EXECUTABLE})
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 _emulator)
  set(_args
      --cmake ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR}
      --exe $<TARGET_FILE_NAME:${PLUGIN_EXECUTABLE}>
      --emulator ${_emulator} --triplet ${CMAKE_LIBRARY_ARCHITECTURE}
      --readelf ${PLUGIN_READELF})
  if(TARGET hostctl AND TARGET demo-asset-server)
    list(APPEND _args --hostctl $<TARGET_FILE:hostctl>
                      --asset-server $<TARGET_FILE:demo-asset-server>
                      --tool-emulator "${PLUGIN_TEST_EMULATOR}")
  endif()
  add_test(NAME package_self_contained
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package_test.sh ${_args})
  set_tests_properties(package_self_contained PROPERTIES LABELS integration TIMEOUT 300)
endif()
