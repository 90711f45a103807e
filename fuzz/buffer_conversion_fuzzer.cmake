alphacut_add_fuzzer(buffer_conversion_fuzzer
                    SOURCES ${CMAKE_CURRENT_LIST_DIR}/buffer_conversion_fuzzer.cpp
                    LIBS alphacut_input)
