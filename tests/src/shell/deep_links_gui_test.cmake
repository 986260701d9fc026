# The running instance that the second launch forwards its link to.
add_executable(deep_link_child ${CMAKE_CURRENT_SOURCE_DIR}/deep_link_child.cpp)
target_link_libraries(deep_link_child PRIVATE mirevo_app)
target_include_directories(deep_link_child PRIVATE ${CMAKE_SOURCE_DIR})
add_dependencies(${target} deep_link_child)
target_compile_definitions(${target} PRIVATE ORVANE_DEEP_LINK_CHILD="$<TARGET_FILE:deep_link_child>")
