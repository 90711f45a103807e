alphacut_add_fuzzer(box_reader_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/box_reader_fuzzer.cpp
                    LIBS alphacut_input)
