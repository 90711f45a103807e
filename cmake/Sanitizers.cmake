# One switch for the sanitizer builds: the same code and tests under ASan and UBSan
# (ALPHACUT_SANITIZE=ON), or under ThreadSanitizer (ALPHACUT_SANITIZE=thread).
if(ALPHACUT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(ALPHACUT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzz builds instrument every library for coverage, so that libFuzzer is guided into the code under
# test and not only into the fuzz target's own file.
if(ALPHACUT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
