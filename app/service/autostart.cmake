# Whether the application starts with the system (read only).
add_library(tavren_autostart STATIC
    ${CMAKE_CURRENT_LIST_DIR}/autostart_service.h ${CMAKE_CURRENT_LIST_DIR}/autostart_service.cpp)
target_link_libraries(tavren_autostart PUBLIC tavren_platform tavren_runtime Qt6::Core QCoro6::Core)
if(WIN32)
    target_sources(tavren_autostart PRIVATE ${PROJECT_SOURCE_DIR}/app/platform/autostart_win.c
                                            ${PROJECT_SOURCE_DIR}/app/platform/autostart_win.h)
    target_link_libraries(tavren_autostart PRIVATE advapi32)
endif()
tavren_app_component(tavren_autostart)
