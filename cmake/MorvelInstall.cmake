# Installation and the CMake package: `cmake --install <build> --prefix P`
# puts the engine's public headers under P/include/workflow/, the
# framework's under P/include/morvel/{util,base,core}/, both static
# libraries under P/lib*/ and the package files under
# P/lib*/cmake/morvel/, so that an application does
#
#   find_package(morvel REQUIRED)
#   target_link_libraries(app PRIVATE morvel::morvel)
#
# and writes #include "core/HttpServer.h". Included from the top-level
# CMakeLists.txt once the engine and framework targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/morvel)

# The engine links some Debian libraries only for the build tree
# ($<BUILD_INTERFACE:...>); an installed static archive needs them at the
# application's link step too. Re-export every such imported target for
# the installed tree; morvelConfig.cmake finds them again.
get_target_property(_morvel_engine_links morvel_engine INTERFACE_LINK_LIBRARIES)
set(_morvel_install_links "")
foreach(_item IN LISTS _morvel_engine_links)
  if(_item MATCHES "^\\$<BUILD_INTERFACE:(.+)>$")
    string(REPLACE "," ";" _inner "${CMAKE_MATCH_1}")
    # Imported targets (Pkg::Name) are local to the directory that found
    # them, so they are recognised by their name here.
    foreach(_lib IN LISTS _inner)
      if(_lib MATCHES "::")
        list(APPEND _morvel_install_links "$<INSTALL_INTERFACE:${_lib}>")
      endif()
    endforeach()
  endif()
endforeach()
list(REMOVE_DUPLICATES _morvel_install_links)
if(_morvel_install_links)
  target_link_libraries(morvel_engine INTERFACE ${_morvel_install_links})
endif()

# A build with sanitizers installs instrumented archives: applications must
# link the sanitizer runtimes as well.
if(MORVEL_SANITIZE)
  target_link_options(morvel INTERFACE $<INSTALL_INTERFACE:-fsanitize=${MORVEL_SANITIZE}>)
endif()

# In the build tree the engine is morvel::engine as well.
set_target_properties(morvel_engine PROPERTIES EXPORT_NAME engine)

install(TARGETS morvel morvel_engine
  EXPORT morvelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/engine/include/workflow
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# Framework headers keep their folder (core/HttpServer.h); internal
# headers in detail/ folders are not installed.
foreach(_dir util base core)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${_dir}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morvel
    FILES_MATCHING PATTERN "*.h"
    PATTERN "detail" EXCLUDE)
endforeach()

install(EXPORT morvelTargets
  NAMESPACE morvel::
  DESTINATION ${MORVEL_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/morvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/morvelConfig.cmake
  INSTALL_DESTINATION ${MORVEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/morvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/morvelConfig.cmake
  ${PROJECT_BINARY_DIR}/morvelConfigVersion.cmake
  DESTINATION ${MORVEL_INSTALL_CMAKEDIR})
