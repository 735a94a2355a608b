# The installed package: the umbrella target, the export set, the config and version files that
# find_package(norra CONFIG) reads, and CPack's Debian package. Included once every component
# has been added.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

get_property(norra_components GLOBAL PROPERTY NORRA_COMPONENTS)
get_property(norra_package_depends GLOBAL PROPERTY NORRA_PACKAGE_DEPENDS)

# norra::norra: every component at once.
add_library(norra_norra INTERFACE)
add_library(norra::norra ALIAS norra_norra)
set_target_properties(norra_norra PROPERTIES EXPORT_NAME norra)
list(TRANSFORM norra_components PREPEND norra:: OUTPUT_VARIABLE norra_component_targets)
target_link_libraries(norra_norra INTERFACE ${norra_component_targets})

if(NORRA_INSTALL)
  install(TARGETS norra_norra EXPORT norraTargets)
  set(NORRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/norra)
  install(EXPORT norraTargets NAMESPACE norra:: DESTINATION ${NORRA_CMAKE_DIR}
    COMPONENT development)

  set(NORRA_FIND_DEPENDENCIES "")
  list(REMOVE_DUPLICATES norra_package_depends)
  foreach(dependency IN LISTS norra_package_depends)
    string(APPEND NORRA_FIND_DEPENDENCIES "find_dependency(${dependency})\n")
  endforeach()
  set(NORRA_COMPONENT_LIST "${norra_components}")
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/norraConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/norraConfig.cmake INSTALL_DESTINATION ${NORRA_CMAKE_DIR})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/norraConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/norraConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/norraConfigVersion.cmake
    DESTINATION ${NORRA_CMAKE_DIR} COMPONENT development)

  set(CPACK_PACKAGE_NAME norra-host-exchange)
  set(CPACK_PACKAGE_VENDOR "norra")
  set(CPACK_PACKAGE_CONTACT "norra host exchange maintainers <norra@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  include(CPack)
endif()
