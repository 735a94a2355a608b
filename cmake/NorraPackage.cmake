# The installed package: the umbrella target, one export set per component, the config and version
# files that find_package(norra CONFIG) reads, a pkg-config file per component, and CPack's Debian
# packages. Included once every component has been added.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

get_property(norra_components GLOBAL PROPERTY NORRA_COMPONENTS)

# norra::norra: every component at once.
add_library(norra_norra INTERFACE)
add_library(norra::norra ALIAS norra_norra)
set_target_properties(norra_norra PROPERTIES EXPORT_NAME norra)
list(TRANSFORM norra_components PREPEND norra:: OUTPUT_VARIABLE norra_component_targets)
target_link_libraries(norra_norra INTERFACE ${norra_component_targets})
set_property(GLOBAL PROPERTY NORRA_COMPONENT_norra_LINKS "${norra_components}")
set_property(GLOBAL PROPERTY NORRA_COMPONENT_norra_PACKAGES "")

if(NOT NORRA_INSTALL)
  return()
endif()

install(TARGETS norra_norra EXPORT norra_norraTargets)
set(NORRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/norra)
set(NORRA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The pkg-config files find the prefix from their own place, so an installed tree can be moved
# (a temporary prefix, a root unpacked with dpkg -x).
function(norra_pkgconfig_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${NORRA_PKGCONFIG_DIR}")
  set(norra_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  string(REGEX REPLACE "[^/]+" ".." norra_pc_up "${NORRA_PKGCONFIG_DIR}")
  set(norra_pc_prefix "\${pcfiledir}/${norra_pc_up}")
endif()
norra_pkgconfig_dir(norra_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
norra_pkgconfig_dir(norra_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")

# Per component (the umbrella last): its export set, its lines in the config file (the components
# it links and the packages it needs), and its pkg-config file.
set(NORRA_COMPONENT_TABLE "")
foreach(component IN LISTS norra_components ITEMS norra)
  install(EXPORT norra_${component}Targets NAMESPACE norra:: DESTINATION ${NORRA_CMAKE_DIR}
    FILE norra-${component}-targets.cmake COMPONENT development)
  get_property(links GLOBAL PROPERTY NORRA_COMPONENT_${component}_LINKS)
  get_property(packages GLOBAL PROPERTY NORRA_COMPONENT_${component}_PACKAGES)
  list(JOIN links " " links_text)
  string(APPEND NORRA_COMPONENT_TABLE
    "set(_norra_${component}_links ${links_text})\n"
    "set(_norra_${component}_packages")
  foreach(package IN LISTS packages)
    string(APPEND NORRA_COMPONENT_TABLE " \"${package}\"")
  endforeach()
  string(APPEND NORRA_COMPONENT_TABLE ")\n")

  # Static libraries carry their dependencies into every link: those are Requires and Libs
  # then, not the .private fields. Threads is the flag -pthread; other packages have pkg-config
  # files of their CMake package's name.
  set(target norra_${component})
  get_target_property(type ${target} TYPE)
  set(private "")
  if(type STREQUAL "SHARED_LIBRARY")
    set(private _private)
  endif()
  set(requires "")
  set(requires_private "")
  set(libs "")
  set(libs_private "")
  # The highest component first: pkg-config keeps that order, which static linking needs.
  set(reversed_links ${links})
  list(REVERSE reversed_links)
  foreach(link IN LISTS reversed_links)
    list(APPEND requires norra-${link})
  endforeach()
  foreach(package IN LISTS packages)
    if(package STREQUAL "Threads")
      list(APPEND libs${private} -pthread)
    else()
      string(REGEX REPLACE "^([^ ]+) (.+)$" "\\1 >= \\2" module "${package}")
      list(APPEND requires${private} "${module}")
    endif()
  endforeach()
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    list(PREPEND libs "-L\${libdir}" "-l$<TARGET_LINKER_FILE_BASE_NAME:${target}>")
  endif()
  list(JOIN requires ", " requires)
  list(JOIN requires_private ", " requires_private)
  list(JOIN libs " " libs)
  list(JOIN libs_private " " libs_private)
  if(component STREQUAL "norra")
    set(description "${PROJECT_DESCRIPTION} (every component)")
  else()
    set(description "${PROJECT_DESCRIPTION} (component ${component})")
  endif()
  set(name norra-${component})
  if(component STREQUAL "norra")
    set(name norra)
  endif()
  set(pc "${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc")
  file(GENERATE OUTPUT "${pc}" CONTENT "prefix=${norra_pc_prefix}
libdir=${norra_pc_libdir}
includedir=${norra_pc_includedir}

Name: ${name}
Description: ${description}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Requires.private: ${requires_private}
Cflags: -I\${includedir}
Libs: ${libs}
Libs.private: ${libs_private}
")
  install(FILES "${pc}" DESTINATION ${NORRA_PKGCONFIG_DIR} COMPONENT development)
endforeach()

set(NORRA_COMPONENT_LIST "${norra_components}")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/norraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/norraConfig.cmake INSTALL_DESTINATION ${NORRA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/norraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/norraConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/norraConfigVersion.cmake
  DESTINATION ${NORRA_CMAKE_DIR} COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/NorraDebian.cmake)
