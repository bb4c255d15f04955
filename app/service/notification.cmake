# Desktop notifications (freedesktop Notifications over D-Bus on Linux).
add_library(tavren_notification STATIC
    ${CMAKE_CURRENT_LIST_DIR}/notification_service.h ${CMAKE_CURRENT_LIST_DIR}/notification_service.cpp)
target_link_libraries(tavren_notification PUBLIC tavren_platform tavren_runtime Qt6::Core QCoro6::Core)
if(UNIX AND NOT APPLE AND NOT ANDROID)
    find_package(QCoro6 REQUIRED COMPONENTS DBus)
    target_link_libraries(tavren_notification PRIVATE Qt6::DBus QCoro6::DBus)
endif()
tavren_app_component(tavren_notification)
