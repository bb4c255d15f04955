# Desktop notifications (freedesktop Notifications over D-Bus on Linux).
find_package(QCoro6 REQUIRED COMPONENTS DBus)
add_library(tavren_notification STATIC
    ${CMAKE_CURRENT_LIST_DIR}/notification_service.h ${CMAKE_CURRENT_LIST_DIR}/notification_service.cpp)
target_link_libraries(tavren_notification PUBLIC tavren_platform tavren_runtime Qt6::Core Qt6::DBus QCoro6::Core
                                                 QCoro6::DBus)
tavren_app_component(tavren_notification)
