alphacut_add_fuzzer(output_timing_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/output_timing_fuzzer.cpp
                    LIBS alphacut_output)
