alphacut_add_fuzzer(command_line_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_fuzzer.cpp
                    LIBS alphacut_driver)
alphacut_add_fuzzer(error_report_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_report_fuzzer.cpp
                    LIBS alphacut_driver)
