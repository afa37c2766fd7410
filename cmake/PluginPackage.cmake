# What `cmake --install <build> --prefix dist` puts beside the executable so
# that dist/ is the folder the host loads: plugin.json (with the version and
# the date filled in) and the logos it names. The executable installs itself
# (pkg/), with the libraries it must carry (PluginStaticLink.cmake).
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
