# Desktop web view windows. The launcher is part of the module; the web engine itself lives in
# its own library, loaded only by a web view window's process, so the client never maps it.
add_library(tavren_webview_window STATIC webview_window.cpp webview_window.h)
target_link_libraries(tavren_webview_window PUBLIC tavren_runtime Qt6::Gui QCoro6::Core)
tavren_app_component(tavren_webview_window)

find_package(Qt6 6.4 QUIET COMPONENTS WebEngineQuick)
if(TARGET Qt6::WebEngineQuick)
    qt_add_library(tavren_webview SHARED webview/webview_engine.cpp)
    tavren_warnings(tavren_webview)
    target_compile_definitions(tavren_webview PRIVATE QT_NO_CAST_FROM_ASCII)
    target_link_libraries(tavren_webview PRIVATE Qt6::Quick Qt6::Qml Qt6::WebEngineQuick)
    qt_add_resources(tavren_webview tavren_webview_qml
        PREFIX /tavren/webview
        BASE webview
        FILES webview/WebViewWindow.qml webview/MobileWebView.qml)
    set_target_properties(tavren_webview PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TAVREN_DATA_DIR})
    install(TARGETS tavren_webview LIBRARY DESTINATION data)
else()
    message(STATUS "Qt WebEngine not found: web view windows open the default browser")
endif()
