alphacut_add_fuzzer(nv12_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/nv12_fuzzer.cpp
                    LIBS alphacut_output)
