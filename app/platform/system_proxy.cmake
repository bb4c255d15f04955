# The operating system's proxy settings: one backend per desktop, the journal of the user's own
# settings and the guardian that restores them when the client is killed.
set(_sp ${CMAKE_CURRENT_LIST_DIR})
add_library(tavren_systemproxy STATIC
    ${_sp}/system_proxy.h ${_sp}/system_proxy_backend.h ${_sp}/system_proxy.cpp ${_sp}/system_proxy_backends.cpp
    ${_sp}/system_proxy_journal_check.cpp)
target_link_libraries(tavren_systemproxy PUBLIC tavren_runtime Qt6::Core QCoro6::Core)
if(WIN32)
    target_sources(tavren_systemproxy PRIVATE ${_sp}/system_proxy_win.cpp ${_sp}/system_proxy_wininet.c
                                              ${_sp}/system_proxy_wininet.h)
    target_link_libraries(tavren_systemproxy PRIVATE wininet)
elseif(APPLE)
    target_sources(tavren_systemproxy PRIVATE ${_sp}/system_proxy_macos.cpp)
else()
    if(NOT TARGET PkgConfig::GIO)
        pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
    endif()
    target_sources(tavren_systemproxy PRIVATE ${_sp}/system_proxy_gnome.cpp ${_sp}/system_proxy_kde.cpp)
    target_link_libraries(tavren_systemproxy PRIVATE PkgConfig::GIO Qt6::DBus)
endif()
tavren_app_component(tavren_systemproxy)
# Part of the platform: whatever uses the platform's facilities gets this one too.
target_link_libraries(tavren_platform PUBLIC tavren_systemproxy)
