# One library component of the package: norra/<name>/ becomes the target norra_<name>, its alias
# norra::<name> (the name consumers see after find_package(norra)), and its headers installed
# under include/norra/<name>/.
#
#   norra_add_component(NAME runtime
#     SOURCES host_layout.cpp host_program.cpp          # none: a header-only INTERFACE target
#     DEPENDS norra::exchange                           # public links, part of the interface
#     PRIVATE_DEPENDS nlohmann_json::nlohmann_json      # links of the implementation only
#     PACKAGE_DEPENDS "nlohmann_json 3.11"              # what the installed config must find
#     DEBIAN_DEPENDS "nlohmann-json3-dev (>= 3.11)"     # the Debian packages that give those
#     INTERNAL_HEADERS fields.hpp)                      # headers of the implementation: not installed
#
# Every component has an export set of its own, norra_<name>Targets, so that the installed config
# finds only the packages of the components asked for (and of those they link), and a pkg-config
# file norra-<name>.pc (cmake/NorraPackage.cmake writes both); the umbrella norra::norra takes them
# all.
include_guard(GLOBAL)
include(GNUInstallDirs)

function(norra_add_component)
  cmake_parse_arguments(ARG "" "NAME"
    "SOURCES;DEPENDS;PRIVATE_DEPENDS;PACKAGE_DEPENDS;DEBIAN_DEPENDS;INTERNAL_HEADERS" ${ARGN})
  set(target norra_${ARG_NAME})
  if(ARG_SOURCES)
    add_library(${target} ${ARG_SOURCES})
    set(scope PUBLIC)
    norra_warnings(${target})
    # Position-independent so that the Python extension can take the static libraries in.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPENDS})
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(norra::${ARG_NAME} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_NAME})
  target_include_directories(${target} ${scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} ${scope} cxx_std_23)
  target_link_libraries(${target} ${scope} ${ARG_DEPENDS})

  # What the package files say about the component: the components it links, the packages it
  # needs (one "name [version]" each).
  set_property(GLOBAL APPEND PROPERTY NORRA_COMPONENTS ${ARG_NAME})
  set(linked "")
  foreach(dependency IN LISTS ARG_DEPENDS)
    if(dependency MATCHES "^norra::(.+)$")
      list(APPEND linked ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY NORRA_COMPONENT_${ARG_NAME}_LINKS "${linked}")
  set_property(GLOBAL PROPERTY NORRA_COMPONENT_${ARG_NAME}_PACKAGES "${ARG_PACKAGE_DEPENDS}")
  set_property(GLOBAL APPEND PROPERTY NORRA_DEBIAN_DEPENDS ${ARG_DEBIAN_DEPENDS})

  if(NORRA_INSTALL)
    # Libraries go with the headers: the Debian development package holds both.
    install(TARGETS ${target} EXPORT norra_${ARG_NAME}Targets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    # The public headers: machinery in detail/ folders and the component's internal headers stay
    # in the source tree.
    set(internal PATTERN "detail" EXCLUDE)
    foreach(header IN LISTS ARG_INTERNAL_HEADERS)
      list(APPEND internal PATTERN "${header}" EXCLUDE)
    endforeach()
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder} COMPONENT development
      FILES_MATCHING PATTERN "*.hpp" PATTERN "*_test.hpp" EXCLUDE ${internal})
  endif()
endfunction()
