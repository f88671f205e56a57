# What an installation needs besides the programs: manual pages generated from the programs' own
# help texts, bash completion of tle-ctl generated from its tables, and the Debian package
# (`cpack -G DEB` in the build directory; layout and maintainer scripts in packaging/).
#
# The package's layout (the installed programs find their installation root as the parent of their
# bin/ directory, so the root is /usr/lib/tle-automation, and its config/ and logs/ are links to
# the places Debian keeps state and logs):
#   /usr/lib/tle-automation/bin/     tle-automation, tle-ctl, tle-sim
#   /usr/sbin/tle-automation, /usr/bin/tle-ctl, /usr/bin/tle-sim   links to them
#   /usr/lib/tle-automation/config -> /var/lib/tle-automation (catalogue, journal, request record;
#                                     .env there links to /etc/tle-automation/env)
#   /usr/lib/tle-automation/logs   -> /var/log/tle-automation
#   /etc/tle-automation/env          the Space-Track account and Redis password (a conffile)
#   /lib/systemd/system/tle-automation.service
#   /usr/share/man/man{1,8}/, /usr/share/bash-completion/completions/tle-ctl
#   /usr/share/doc/tle-automation/   copyright, changelog, examples/all_objects.json.example

set(TLE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
get_filename_component(TLE_PACKAGING_DIR ${TLE_PACKAGING_DIR} ABSOLUTE)
set(TLE_GENERATED_DOC_DIR ${CMAKE_BINARY_DIR}/share)

# --- Manual pages, from `--help` (and `tle-ctl help COMMAND`) of the built programs -------------
find_package(Python3 COMPONENTS Interpreter)
set(TLE_MAN_PAGES)  # "<file>;<section>" pairs, for the install rules
if(Python3_Interpreter_FOUND)
  function(tle_man_page target section whatis)
    cmake_parse_arguments(P "COMMANDS" "" "SEE_ALSO" ${ARGN})
    set(page ${TLE_GENERATED_DOC_DIR}/man/man${section}/${target}.${section})
    set(extra)
    if(P_COMMANDS)
      list(APPEND extra --commands)
    endif()
    if(P_SEE_ALSO)
      list(JOIN P_SEE_ALSO "," see_also)
      list(APPEND extra --see-also ${see_also})
    endif()
    add_custom_command(
      OUTPUT ${page} ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TLE_GENERATED_DOC_DIR}/man/man${section}
      COMMAND Python3::Interpreter ${TLE_PACKAGING_DIR}/help_to_roff.py --program $<TARGET_FILE:${target}>
              --name ${target} --section ${section} --whatis ${whatis}
              --source "tle-automation ${PROJECT_VERSION}" ${extra} --output ${page}
      DEPENDS ${target} ${TLE_PACKAGING_DIR}/help_to_roff.py
      COMMENT "Manual page ${target}(${section}) from its help text"
      VERBATIM)
    set(TLE_MAN_PAGES ${TLE_MAN_PAGES} ${page} PARENT_SCOPE)
  endfunction()

  tle_man_page(tle-automation 8 "daemon that finds a rideshare launch's satellite by pinging each candidate"
               SEE_ALSO "tle-ctl(1)" "tle-sim(1)")
  if(TARGET tle-ctl)
    tle_man_page(tle-ctl 1 "operator console of the TLE automation daemon" COMMANDS
                 SEE_ALSO "tle-automation(8)" "tle-sim(1)")
  endif()
  if(TARGET tle-sim)
    tle_man_page(tle-sim 1 "ground-segment simulator for rehearsing the TLE automation daemon"
                 SEE_ALSO "tle-automation(8)" "tle-ctl(1)")
  endif()
  set(man_outputs)
  foreach(page IN LISTS TLE_MAN_PAGES)
    list(APPEND man_outputs ${page}.gz)
  endforeach()
  add_custom_target(tle_man_pages ALL DEPENDS ${man_outputs})
else()
  message(WARNING "python3 not found: no manual pages")
endif()

# --- bash completion of tle-ctl ------------------------------------------------------------------
if(TARGET tle_ctl_lib)
  add_executable(tle-ctl-completion ${TLE_PACKAGING_DIR}/ctl_completion.cpp)
  target_link_libraries(tle-ctl-completion PRIVATE tle_ctl_lib tle_warnings)
  set(TLE_COMPLETION ${TLE_GENERATED_DOC_DIR}/bash-completion/completions/tle-ctl)
  add_custom_command(
    OUTPUT ${TLE_COMPLETION}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TLE_GENERATED_DOC_DIR}/bash-completion/completions
    COMMAND tle-ctl-completion ${TLE_PACKAGING_DIR}/tle-ctl.bash.in ${TLE_COMPLETION}
    DEPENDS tle-ctl-completion ${TLE_PACKAGING_DIR}/tle-ctl.bash.in
    COMMENT "bash completion of tle-ctl"
    VERBATIM)
  add_custom_target(tle_ctl_completion ALL DEPENDS ${TLE_COMPLETION})
endif()

# The tree layout of `cmake --install` (deploy/install.cmake) gets them under <root>/share.
foreach(page IN LISTS TLE_MAN_PAGES)
  get_filename_component(section_dir ${page} DIRECTORY)
  get_filename_component(section_dir ${section_dir} NAME)
  install(FILES ${page}.gz DESTINATION share/man/${section_dir})
endforeach()
if(TLE_COMPLETION)
  install(FILES ${TLE_COMPLETION} DESTINATION share/bash-completion/completions)
endif()

# --- The Debian package: install rules of the component "deb", used only by CPack -------------
set(TLE_DEB_ROOT usr/lib/tle-automation)
set(TLE_DEB_LINKS ${CMAKE_BINARY_DIR}/packaging/links)
file(MAKE_DIRECTORY ${TLE_DEB_LINKS}/bin ${TLE_DEB_LINKS}/sbin ${TLE_DEB_LINKS}/root)
# Links within /usr are relative, links from /usr to /var absolute (Debian policy 10.5).
file(CREATE_LINK ../lib/tle-automation/bin/tle-automation ${TLE_DEB_LINKS}/sbin/tle-automation SYMBOLIC)
file(CREATE_LINK ../lib/tle-automation/bin/tle-ctl ${TLE_DEB_LINKS}/bin/tle-ctl SYMBOLIC)
file(CREATE_LINK ../lib/tle-automation/bin/tle-sim ${TLE_DEB_LINKS}/bin/tle-sim SYMBOLIC)
file(CREATE_LINK /var/lib/tle-automation ${TLE_DEB_LINKS}/root/config SYMBOLIC)
file(CREATE_LINK /var/log/tle-automation ${TLE_DEB_LINKS}/root/logs SYMBOLIC)

# Every symbol bound at start-up, so that the relocations can be read-only for the whole run
# (BIND_NOW; the linker's default leaves lazy binding).
foreach(program IN ITEMS tle-automation tle-ctl tle-sim)
  if(TARGET ${program})
    target_link_options(${program} PRIVATE LINKER:-z,now)
  endif()
endforeach()

install(TARGETS tle-automation RUNTIME DESTINATION ${TLE_DEB_ROOT}/bin COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${TLE_DEB_LINKS}/sbin/tle-automation DESTINATION usr/sbin COMPONENT deb EXCLUDE_FROM_ALL)
foreach(tool IN ITEMS tle-ctl tle-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${TLE_DEB_ROOT}/bin COMPONENT deb EXCLUDE_FROM_ALL)
    install(FILES ${TLE_DEB_LINKS}/bin/${tool} DESTINATION usr/bin COMPONENT deb EXCLUDE_FROM_ALL)
  endif()
endforeach()
install(FILES ${TLE_DEB_LINKS}/root/config ${TLE_DEB_LINKS}/root/logs DESTINATION ${TLE_DEB_ROOT}
        COMPONENT deb EXCLUDE_FROM_ALL)

# The unit, for the package's root. The unit's own comments and content are those of deploy/. Its
# ReadWritePaths= name <root>/config and <root>/logs, the links: systemd resolves links in those
# paths (systemd.exec(5)), so the daemon may write in /var/lib and /var/log/tle-automation.
set(TLE_ROOT /${TLE_DEB_ROOT})
configure_file(${CMAKE_CURRENT_LIST_DIR}/../deploy/tle-automation.service.in
               ${CMAKE_BINARY_DIR}/packaging/tle-automation.service @ONLY)
unset(TLE_ROOT)
find_package(PkgConfig QUIET)
set(TLE_SYSTEMD_UNIT_DIR "" CACHE STRING "Where the package puts the systemd unit (default: systemd.pc's systemdsystemunitdir)")
if(NOT TLE_SYSTEMD_UNIT_DIR)
  pkg_get_variable(tle_unit_dir systemd systemdsystemunitdir)
  if(NOT tle_unit_dir)
    set(tle_unit_dir /lib/systemd/system)
  endif()
  set(TLE_SYSTEMD_UNIT_DIR ${tle_unit_dir})
endif()
string(REGEX REPLACE "^/" "" tle_unit_dest "${TLE_SYSTEMD_UNIT_DIR}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/tle-automation.service DESTINATION ${tle_unit_dest}
        COMPONENT deb EXCLUDE_FROM_ALL)

# The Space-Track account and Redis password: a conffile, kept (and asked about) on upgrade. The
# package ships it empty with the usual mode; postinst registers root:tle-automation 0640 with
# dpkg-statoverride before anyone fills it in, and dpkg applies that mode to every later unpack.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../deploy/env.example DESTINATION etc/tle-automation RENAME env
        COMPONENT deb EXCLUDE_FROM_ALL)

foreach(page IN LISTS TLE_MAN_PAGES)
  get_filename_component(section_dir ${page} DIRECTORY)
  get_filename_component(section_dir ${section_dir} NAME)
  install(FILES ${page}.gz DESTINATION usr/share/man/${section_dir} COMPONENT deb EXCLUDE_FROM_ALL)
endforeach()
if(TLE_COMPLETION)
  install(FILES ${TLE_COMPLETION} DESTINATION usr/share/bash-completion/completions COMPONENT deb EXCLUDE_FROM_ALL)
endif()

# /usr/share/doc: copyright, the changelog (gzip -9n), the example catalogue.
set(TLE_DEB_DOC usr/share/doc/tle-automation)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${TLE_PACKAGING_DIR}/debian/changelog
          ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${TLE_PACKAGING_DIR}/debian/changelog
  VERBATIM)
add_custom_target(tle_deb_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${TLE_PACKAGING_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${TLE_DEB_DOC} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../deploy/all_objects.json.example DESTINATION ${TLE_DEB_DOC}/examples
        COMPONENT deb EXCLUDE_FROM_ALL)

# --- CPack -------------------------------------------------------------------------------------
set(TLE_PACKAGE_MAINTAINER "TLE automation maintainers <tle-automation@vorlix.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tle-automation)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TLE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "finds which object of a rideshare launch is the operator's satellite")
# The long description, below the summary (CPack indents its lines by one blank).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "The daemon works through a catalogue of the launch's objects: for each it asks\n"
       "Space-Track for the newest element set, loads it into the mission control\n"
       "system, waits for ground-station passes, has the satellite pinged and records\n"
       "whether it answered. Operators drive it through Redis keys or the console\n"
       "tle-ctl. The ground-segment simulator tle-sim rehearses a campaign.\n"
       "The service is installed but neither enabled nor started: fill in\n"
       "/etc/tle-automation/env and the catalogue first.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies from dpkg-shlibdeps; adduser for the service user made by postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TLE_PACKAGING_DIR}/debian/postinst ${TLE_PACKAGING_DIR}/debian/prerm
    ${TLE_PACKAGING_DIR}/debian/postrm ${TLE_PACKAGING_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Only the component "deb": the tree layout of `cmake --install` stays what deploy/ describes.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
include(CPack)

# --- Tests ---------------------------------------------------------------------------------------
if(TLE_BUILD_TESTS)
  set(tle_pkg_tests ${CMAKE_CURRENT_LIST_DIR}/../tests/packaging)
  if(TARGET tle_ctl_completion)
    add_test(NAME bash_completion_of_tle_ctl
             COMMAND bash ${tle_pkg_tests}/completion_test.sh ${TLE_COMPLETION} $<TARGET_FILE:tle-ctl>)
    set_tests_properties(bash_completion_of_tle_ctl PROPERTIES TIMEOUT 30)
  endif()
  if(TARGET tle_man_pages AND TARGET tle-ctl AND TARGET tle-sim)
    add_test(NAME man_pages_from_help_texts
             COMMAND bash ${tle_pkg_tests}/man_pages_test.sh ${TLE_GENERATED_DOC_DIR}/man ${CMAKE_BINARY_DIR})
    set_tests_properties(man_pages_from_help_texts PROPERTIES TIMEOUT 60)
  endif()
  # The package is built once (cpack) for the tests that look at it. Not in a sanitized build: its
  # programs need the sanitizers' run-time libraries and are never packaged.
  if(TARGET tle-ctl AND TARGET tle-sim AND TARGET tle_man_pages AND NOT TLE_SANITIZE)
    set(tle_deb_dir ${CMAKE_BINARY_DIR}/packaging/test-deb)
    add_test(NAME deb_package_build COMMAND bash ${tle_pkg_tests}/package_build.sh ${CMAKE_BINARY_DIR} ${tle_deb_dir})
    set_tests_properties(deb_package_build PROPERTIES TIMEOUT 300 FIXTURES_SETUP deb_package RESOURCE_LOCK cpack)
    add_test(NAME deb_package_contents COMMAND bash ${tle_pkg_tests}/package_contents_test.sh ${tle_deb_dir} ${PROJECT_VERSION})
    set_tests_properties(deb_package_contents PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED deb_package)
    add_test(NAME deb_package_install_remove COMMAND bash ${tle_pkg_tests}/package_install_test.sh ${tle_deb_dir})
    set_tests_properties(deb_package_install_remove PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED deb_package
                                                               SKIP_RETURN_CODE 77)
  endif()
endif()
