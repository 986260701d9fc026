# The program that plays the application in the tests that kill it.
add_executable(process_holder ${CMAKE_CURRENT_SOURCE_DIR}/process_holder.cpp)
target_link_libraries(process_holder PRIVATE platform)
add_dependencies(${target} process_holder)
target_compile_definitions(${target} PRIVATE ORVANE_PROCESS_HOLDER="$<TARGET_FILE:process_holder>")
