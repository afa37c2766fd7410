# What `cmake --install <build> --prefix dist` puts beside the executable so
# that dist/ is the folder the host loads: plugin.json (with the version and
# the date filled in), the logos and example dashboards it names and the
# front end's module.js. The executable installs itself (pkg/); with
# PLUGIN_STATIC_LINK it needs only the C library (PluginStaticLink.cmake).
include_guard(GLOBAL)

install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/src/plugin.json\" _manifest)
  # The date honours SOURCE_DATE_EPOCH, for reproducible packages.
  string(TIMESTAMP _today \"%Y-%m-%d\" UTC)
  string(REPLACE \"%VERSION%\" \"${PROJECT_VERSION}\" _manifest \"\${_manifest}\")
  string(REPLACE \"%TODAY%\" \"\${_today}\" _manifest \"\${_manifest}\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/plugin.json\" \"\${_manifest}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/plugin.json (${PROJECT_VERSION})\")
")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/img DESTINATION .)
# The dashboards plugin.json "includes": the data source's Dashboards tab
# imports them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/dashboards DESTINATION .)

# module.js comes from the front-end build (`npm run build`), which writes it
# to dist/ itself; an install into another folder copies it from there.
# Without it the host shows no settings page and no query editor.
install(CODE "
  set(_module \"${PROJECT_SOURCE_DIR}/dist/module.js\")
  set(_dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(REAL_PATH \"\${_dest}\" _dest)
  file(REAL_PATH \"${PROJECT_SOURCE_DIR}/dist\" _built)
  if(NOT EXISTS \"\${_module}\")
    message(STATUS \"Skipping: module.js (the front end is not built: npm run build)\")
  elseif(NOT _dest STREQUAL _built)
    file(COPY_FILE \"\${_module}\" \"\${_dest}/module.js\")
    message(STATUS \"Installing: \${_dest}/module.js\")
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
