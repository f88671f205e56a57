# Installation layout, for `cmake --install <build> --prefix <root>`:
#   <root>/bin/            tle-automation, tle-ctl; tle-sim (when built) only with
#                          `--component rehearsal`: it is a rehearsal tool, not for production
#   <root>/config/         all_objects.json.example, .env.example (the real files are the operator's:
#                          an install never writes config/all_objects.json or config/.env)
#   <root>/logs/           empty; the daemon writes tle_automation.log here
#   <root>/share/tle-automation/tle-automation.service   systemd unit naming <root>
#   <root>/share/man/, <root>/share/bash-completion/completions/tle-ctl   (cmake/packaging.cmake)
# The installed programs find <root> as the parent of their bin/ directory.

if(TARGET tle-sim)
  install(TARGETS tle-sim RUNTIME DESTINATION bin COMPONENT rehearsal EXCLUDE_FROM_ALL)
endif()

install(FILES ${CMAKE_CURRENT_LIST_DIR}/all_objects.json.example DESTINATION config)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/env.example DESTINATION config RENAME .env.example)
install(DIRECTORY DESTINATION logs)

# The unit names the installation root, which is known only when installing (--prefix), so the
# install step generates it, in a build-tree file of its own per root so that installs into several
# roots at once (the tests do) cannot mix their units. DESTDIR stays out of the paths in the unit.
install(CODE "
  get_filename_component(TLE_ROOT \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  if(TLE_ROOT MATCHES \"[ \\t\\n]\")
    message(FATAL_ERROR \"The installation root must not contain blanks (systemd unit): \${TLE_ROOT}\")
  endif()
  set(TLE_MCS_HOST \"${TLE_MCS_HOST}\")
  string(MD5 TLE_UNIT_TAG \"\$ENV{DESTDIR}|\${TLE_ROOT}\")
  set(TLE_UNIT_BUILT \"${CMAKE_BINARY_DIR}/deploy/\${TLE_UNIT_TAG}/tle-automation.service\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/tle-automation.service.in\" \"\${TLE_UNIT_BUILT}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/tle-automation\" TYPE FILE FILES \"\${TLE_UNIT_BUILT}\")
")
