# cmake -DDIR=<folder> -DROOT=<where names are shown from> -DALLOWED=<folders>
#       -P engine_includes.cmake
# Fails, naming each line, when a header or source under DIR includes an
# engine header ("folder/...") from a folder that is not in ALLOWED.
cmake_minimum_required(VERSION 3.16)
file(GLOB_RECURSE files ${DIR}/*.h ${DIR}/*.cc)
set(bad)
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^#include \"[a-z_]+/")
  foreach(line ${lines})
    string(REGEX MATCH "^#include \"([a-z_]+)/" match "${line}")
    if(NOT CMAKE_MATCH_1 IN_LIST ALLOWED)
      file(RELATIVE_PATH name ${ROOT} ${file})
      string(APPEND bad "\n  ${name}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes from a part not named in DEPS:${bad}")
endif()
