# MORVEL_SANITIZE=address,undefined builds everything with ASan and UBSan,
# MORVEL_SANITIZE=thread with TSan. Sanitizers must cover every object of a
# program, so the flags are set for the whole build.
if(MORVEL_SANITIZE)
  set(_san -fsanitize=${MORVEL_SANITIZE} -fno-omit-frame-pointer -g)
  if(MORVEL_SANITIZE MATCHES "undefined")
    list(APPEND _san -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_san})
  add_link_options(-fsanitize=${MORVEL_SANITIZE})
endif()
