# One library component of the package: norra/<name>/ becomes the target norra_<name>, its alias
# norra::<name> (the name consumers see after find_package(norra)), and its headers installed
# under include/norra/<name>/.
#
#   norra_add_component(NAME runtime
#     SOURCES host_layout.cpp host_program.cpp          # none: a header-only INTERFACE target
#     DEPENDS norra::exchange                           # public links, part of the interface
#     PRIVATE_DEPENDS nlohmann_json::nlohmann_json      # links of the implementation only
#     PACKAGE_DEPENDS "nlohmann_json 3.11")             # what the installed config must find
#
# Every component lands in the export set norraTargets and in the umbrella norra::norra.
include_guard(GLOBAL)
include(GNUInstallDirs)

function(norra_add_component)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPENDS;PRIVATE_DEPENDS;PACKAGE_DEPENDS" ${ARGN})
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

  set_property(GLOBAL APPEND PROPERTY NORRA_COMPONENTS ${ARG_NAME})
  foreach(dependency IN LISTS ARG_PACKAGE_DEPENDS)
    set_property(GLOBAL APPEND PROPERTY NORRA_PACKAGE_DEPENDS "${dependency}")
  endforeach()

  if(NORRA_INSTALL)
    install(TARGETS ${target} EXPORT norraTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder} COMPONENT development
      FILES_MATCHING PATTERN "*.hpp" PATTERN "*_test.hpp" EXCLUDE)
  endif()
endfunction()
