# The module itself: entry, root, splash and the screens' controllers, plus the QML files.
# The screens' controllers and QML files are picked up from screen/ by glob, so a new page
# needs no edit here.
file(GLOB_RECURSE _screen_sources CONFIGURE_DEPENDS screen/*.cpp screen/*.h)
file(GLOB_RECURSE _screen_qml RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS qml/*.qml screen/*.qml)
# Pictures the screens draw (the tray's own icons are plain resources below).
file(GLOB_RECURSE _screen_images RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
     assets/images/*.svg assets/images/*.png)
list(REMOVE_ITEM _screen_images assets/images/app_tray.png)
qt_add_library(app SHARED
    app_export.h main.cpp main.h my_app.cpp my_app.h navigator.cpp navigator.h
    splash_screen.cpp splash_screen.h startup.cpp startup.h login_shell.cpp login_shell.h
    ${_screen_sources})
tavren_warnings(app)
target_compile_definitions(app PRIVATE TAVREN_APP_LIBRARY QT_NO_CAST_FROM_ASCII)
target_include_directories(app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
# The QML type registration includes each screen header by its bare file name.
set(_screen_dirs "")
foreach(_source ${_screen_sources})
    get_filename_component(_dir ${_source} DIRECTORY)
    list(APPEND _screen_dirs ${_dir})
endforeach()
list(REMOVE_DUPLICATES _screen_dirs)
target_include_directories(app PRIVATE ${_screen_dirs})
get_property(_components GLOBAL PROPERTY TAVREN_APP_COMPONENTS)
target_link_libraries(app PUBLIC ${_components} Qt6::Quick Qt6::QuickControls2 $<$<NOT:$<PLATFORM_ID:Linux>>:Qt6::Widgets> Qt6::Svg QCoro6::Core
                                 QCoro6::Qml)
set_target_properties(app PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TAVREN_DATA_DIR})

qt_add_qml_module(app
    URI Tavren
    VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/qml/Tavren
    NO_PLUGIN
    QML_FILES ${_screen_qml}
    RESOURCES ${_screen_images})

qt_add_resources(app app_assets
    PREFIX /
    FILES assets/images/app_tray.png assets/images/app_tray.ico)

include(${CMAKE_CURRENT_LIST_DIR}/host_interface.cmake)
