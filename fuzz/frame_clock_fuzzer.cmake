alphacut_add_fuzzer(frame_clock_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_clock_fuzzer.cpp
                    LIBS alphacut_input)
