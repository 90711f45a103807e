alphacut_add_fuzzer(video_decoder_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_decoder_fuzzer.cpp
                    LIBS alphacut_decoder)
