# One client per user session (a lock and a local socket in the user's runtime folder).
add_library(tavren_single_instance STATIC
    ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp ${CMAKE_CURRENT_LIST_DIR}/single_instance.h)
target_link_libraries(tavren_single_instance PUBLIC tavren_platform Qt6::Network QCoro6::Core)
target_include_directories(tavren_single_instance PRIVATE ${PROJECT_SOURCE_DIR}/app)
tavren_app_component(tavren_single_instance)
