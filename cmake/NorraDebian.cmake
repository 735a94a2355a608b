# CPack's Debian packages (`cpack -G DEB` in the build tree), one per install component:
#   libnorra-dev   headers, static libraries, the CMake package and the pkg-config files; Depends
#                  on the -dev packages the config finds for norra::io
#   norra-host     the tool, its man page, its bash completion and the example graphs
#   python3-norra  the Python package, for Debian's python3 of the version it was built with
# Libraries land in the multiarch folder (CMAKE_INSTALL_LIBDIR, see the top CMakeLists.txt).
include_guard(GLOBAL)

set(CPACK_PACKAGE_NAME norra-host-exchange)
set(CPACK_PACKAGE_VENDOR "norra")
set(CPACK_PACKAGE_CONTACT "norra host exchange maintainers <norra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# These three hold the files of the one package norra-host-exchange that came before them.
set(CPACK_DEBIAN_PACKAGE_BREAKS norra-host-exchange)
set(CPACK_DEBIAN_PACKAGE_REPLACES norra-host-exchange)

set(CPACK_COMPONENTS_ALL development)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libnorra-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "${PROJECT_DESCRIPTION}: headers, libraries, CMake package and pkg-config files")
get_property(norra_debian_depends GLOBAL PROPERTY NORRA_DEBIAN_DEPENDS)
list(REMOVE_DUPLICATES norra_debian_depends)
list(JOIN norra_debian_depends ", " CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS)

if(TARGET norra-host)
  list(APPEND CPACK_COMPONENTS_ALL tool)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME norra-host)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
  set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "${PROJECT_DESCRIPTION}: the norra-host command-line tool")
endif()

if(TARGET norra_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  get_property(norra_python_version GLOBAL PROPERTY NORRA_PYTHON_VERSION)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)$" norra_match "${norra_python_version}")
  math(EXPR norra_python_next "${CMAKE_MATCH_2} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-norra)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
  string(CONCAT CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${norra_python_version}), "
    "python3 (<< ${CMAKE_MATCH_1}.${norra_python_next}), python3-numpy")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "${PROJECT_DESCRIPTION}: the norra Python package")
endif()

include(CPack)
