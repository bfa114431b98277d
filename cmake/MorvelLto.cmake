# Release builds with GCC are optimised across translation units and across
# the engine/framework boundary (link-time optimisation): the request path
# calls many small functions on the other side of it. MORVEL_LTO=OFF turns
# it off. The objects stay fat (machine code beside the LTO bytecode), so
# the installed static libraries also link into applications built without
# LTO or with another GCC release.
option(MORVEL_LTO "Link-time optimisation in Release builds (GCC)" ON)
if(MORVEL_LTO AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT MORVEL_SANITIZE
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT _morvel_ipo OUTPUT _morvel_ipo_why LANGUAGES C CXX)
  if(_morvel_ipo)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
    add_compile_options(-ffat-lto-objects)
  else()
    message(STATUS "morvel: no link-time optimisation: ${_morvel_ipo_why}")
  endif()
endif()
