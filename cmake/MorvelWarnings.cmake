# Warning flags as an interface target: every project target links it, the
# console programs link nothing else.
add_library(morvel_warnings INTERFACE)
add_library(morvel::warnings ALIAS morvel_warnings)
target_compile_options(morvel_warnings INTERFACE -Wall -Wextra)
if(MORVEL_WERROR)
  target_compile_options(morvel_warnings INTERFACE -Werror)
endif()
