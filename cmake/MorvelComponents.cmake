# The libraries beside the core archives (morvel, morvel_engine):
#
#   morvel_mysql, morvel_redis   (morvel::mysql, morvel::redis) the
#       components: each holds its engine client task and its framework
#       bridge (MORVEL_MYSQL_PARTS, MORVEL_REDIS_PARTS) and links the client
#       library they need (libmariadb, hiredis), which the core never does.
#   morvel_shared                (morvel::morvel_shared) libmorvel.so, the
#       framework and the engine in one shared library, and
#       morvel_mysql_shared, morvel_redis_shared beside it; with
#       MORVEL_BUILD_SHARED only.
#
# The SONAME carries major and minor version (libmorvel.so.0.1): before 1.0
# a minor release may change the ABI, as the package's version file says
# (SameMinorVersion). Included from src/CMakeLists.txt, whose imported
# targets (nlohmann_json) the shared library's interface names.

set(MORVEL_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

# morvel_component(<name> PARTS ... LIBS ...)
function(morvel_component name)
  cmake_parse_arguments(C "" "" "PARTS;LIBS" ${ARGN})
  add_library(morvel_${name} STATIC)
  add_library(morvel::${name} ALIAS morvel_${name})
  set_target_properties(morvel_${name} PROPERTIES LINKER_LANGUAGE CXX EXPORT_NAME ${name}
                                                  POSITION_INDEPENDENT_CODE ON)
  foreach(part IN LISTS C_PARTS)
    target_sources(morvel_${name} PRIVATE $<TARGET_OBJECTS:${part}>)
  endforeach()
  target_link_libraries(morvel_${name} PUBLIC morvel ${C_LIBS})

  if(MORVEL_BUILD_SHARED)
    add_library(morvel_${name}_shared SHARED)
    add_library(morvel::${name}_shared ALIAS morvel_${name}_shared)
    set_target_properties(morvel_${name}_shared PROPERTIES
      LINKER_LANGUAGE CXX OUTPUT_NAME morvel_${name} EXPORT_NAME ${name}_shared
      VERSION ${PROJECT_VERSION} SOVERSION ${MORVEL_SOVERSION})
    foreach(part IN LISTS C_PARTS)
      target_sources(morvel_${name}_shared PRIVATE $<TARGET_OBJECTS:${part}>)
    endforeach()
    target_link_libraries(morvel_${name}_shared PUBLIC morvel_shared PRIVATE ${C_LIBS})
  endif()
endfunction()

if(MORVEL_BUILD_SHARED)
  # Every object of both archives, and what they link, privately: an
  # application sees the headers and nlohmann_json (HttpMsg.h declares its
  # overloads over it), never OpenSSL, zlib, brotli or zstd.
  add_library(morvel_shared SHARED)
  add_library(morvel::morvel_shared ALIAS morvel_shared)
  set_target_properties(morvel_shared PROPERTIES
    LINKER_LANGUAGE CXX OUTPUT_NAME morvel EXPORT_NAME morvel_shared
    VERSION ${PROJECT_VERSION} SOVERSION ${MORVEL_SOVERSION})
  # Linked directly, an OBJECT library gives its objects and its usage
  # requirements.
  foreach(_lib morvel morvel_engine)
    get_target_property(_sources ${_lib} SOURCES)
    foreach(_source IN LISTS _sources)
      if(_source MATCHES "^\\$<TARGET_OBJECTS:(.+)>$")
        target_link_libraries(morvel_shared PRIVATE ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  target_link_libraries(morvel_shared PUBLIC nlohmann_json::nlohmann_json)
  foreach(_lib morvel morvel_engine)
    get_target_property(_dirs ${_lib} INTERFACE_INCLUDE_DIRECTORIES)
    target_include_directories(morvel_shared PUBLIC ${_dirs})
  endforeach()
endif()

morvel_component(mysql PARTS ${MORVEL_MYSQL_PARTS} LIBS PkgConfig::MARIADB)
morvel_component(redis PARTS ${MORVEL_REDIS_PARTS} LIBS PkgConfig::HIREDIS)
