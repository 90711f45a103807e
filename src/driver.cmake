# The command line, the run driver and the console protocol, and the program itself.
add_library(alphacut_driver ${CMAKE_CURRENT_LIST_DIR}/args.cpp ${CMAKE_CURRENT_LIST_DIR}/driver.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/error_report.cpp)
target_include_directories(alphacut_driver PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(alphacut_driver PUBLIC alphacut_stages)
target_compile_definitions(alphacut_driver PRIVATE ALPHACUT_VERSION="${PROJECT_VERSION}")

add_executable(alphacut ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/stage_wiring.cpp)
target_link_libraries(alphacut PRIVATE alphacut_driver alphacut_decoder alphacut_engine
                                       alphacut_encoder alphacut_cutout)
