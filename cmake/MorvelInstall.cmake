# Installation and the CMake package: `cmake --install <build> --prefix P`
# puts the engine's public headers under P/include/workflow/, the
# framework's under P/include/morvel/{util,base,core}/, the libraries
# (static, and shared with MORVEL_BUILD_SHARED) under P/lib*/, the CMake
# package under P/lib*/cmake/morvel/ and the pkg-config files under
# P/lib*/pkgconfig/, so that an application does
#
#   find_package(morvel REQUIRED [COMPONENTS mysql redis])
#   target_link_libraries(app PRIVATE morvel::morvel [morvel::mysql ...])
#
# (morvel::morvel_shared, morvel::mysql_shared, ... for the shared
# libraries) or `pkg-config --cflags --libs morvel [morvel-mysql ...]`, and
# writes #include <morvel/core/HttpServer.h>. The form "core/HttpServer.h"
# (include/morvel on the path as well) still works, for this release only.
# Each component has its own export file: the core's names neither
# libmariadb nor hiredis. Included from the top-level CMakeLists.txt once
# the engine and framework targets exist.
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

set(_morvel_core_libs morvel morvel_engine)
if(MORVEL_BUILD_SHARED)
  list(APPEND _morvel_core_libs morvel_shared)
endif()

# A build with sanitizers installs instrumented libraries: applications must
# link the sanitizer runtimes as well.
if(MORVEL_SANITIZE)
  foreach(_lib morvel morvel_shared)
    if(TARGET ${_lib})
      target_link_options(${_lib} INTERFACE $<INSTALL_INTERFACE:-fsanitize=${MORVEL_SANITIZE}>)
    endif()
  endforeach()
  set(MORVEL_PC_SANITIZE " -fsanitize=${MORVEL_SANITIZE}")
endif()

# In the build tree the engine is morvel::engine as well.
set_target_properties(morvel_engine PROPERTIES EXPORT_NAME engine)

install(TARGETS ${_morvel_core_libs}
  EXPORT morvelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(_comp IN LISTS MORVEL_COMPONENTS)
  set(_libs morvel_${_comp})
  if(MORVEL_BUILD_SHARED)
    list(APPEND _libs morvel_${_comp}_shared)
  endif()
  install(TARGETS ${_libs}
    EXPORT morvel-${_comp}Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT morvel-${_comp}Targets
    NAMESPACE morvel::
    DESTINATION ${MORVEL_INSTALL_CMAKEDIR})
endforeach()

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

# pkg-config: morvel.pc and morvel-<component>.pc, relocatable (paths from
# ${pcfiledir}). With shared libraries they link those, and the libraries
# they use stay private; otherwise the archives, with what they use.
set(MORVEL_PC_PREFIX "\${pcfiledir}")
set(_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
while(NOT _dir STREQUAL "" AND NOT _dir STREQUAL ".")
  string(APPEND MORVEL_PC_PREFIX "/..")
  get_filename_component(_dir "${_dir}" DIRECTORY)
endwhile()
# morvel_pc_requires(<var> <public modules> <modules the libraries use>)
function(morvel_pc_requires var public uses)
  if(MORVEL_BUILD_SHARED)
    set(${var} "Requires: ${public}\nRequires.private: ${uses}" PARENT_SCOPE)
  else()
    set(${var} "Requires: ${public}, ${uses}" PARENT_SCOPE)
  endif()
endfunction()
if(MORVEL_BUILD_SHARED)
  set(MORVEL_PC_LIBS "-lmorvel")
else()
  set(MORVEL_PC_LIBS "-lmorvel -lmorvel_engine -pthread")
endif()
morvel_pc_requires(MORVEL_PC_REQUIRES "nlohmann_json" "libssl libcrypto zlib libbrotlienc libbrotlidec libzstd")
configure_file(${PROJECT_SOURCE_DIR}/cmake/morvel.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/morvel.pc
  @ONLY)
set(_morvel_pc_modules_mysql libmariadb)
set(_morvel_pc_modules_redis hiredis)
foreach(MORVEL_PC_COMPONENT IN LISTS MORVEL_COMPONENTS)
  morvel_pc_requires(MORVEL_PC_REQUIRES "morvel = ${PROJECT_VERSION}"
                     "${_morvel_pc_modules_${MORVEL_PC_COMPONENT}}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/morvel-component.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/morvel-${MORVEL_PC_COMPONENT}.pc @ONLY)
endforeach()
install(DIRECTORY ${PROJECT_BINARY_DIR}/pkgconfig/
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
