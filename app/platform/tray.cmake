# The tray icon. On Linux a StatusNotifierItem with a dbusmenu menu over D-Bus, drawn by the
# desktop's tray host, so the process maps no QtWidgets; elsewhere QSystemTrayIcon.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    add_library(tavren_tray STATIC ${CMAKE_CURRENT_LIST_DIR}/sni_tray.cpp ${CMAKE_CURRENT_LIST_DIR}/sni_tray.h)
    target_link_libraries(tavren_tray PUBLIC tavren_platform Qt6::Gui Qt6::DBus QCoro6::Core)
else()
    add_library(tavren_tray STATIC ${CMAKE_CURRENT_LIST_DIR}/qt_tray.cpp ${CMAKE_CURRENT_LIST_DIR}/qt_tray.h)
    target_link_libraries(tavren_tray PUBLIC tavren_platform Qt6::Widgets QCoro6::Core)
endif()
tavren_app_component(tavren_tray)
