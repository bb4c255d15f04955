# The Windows host is cross-built with mingw-w64 in a configure of its own, when the cross
# tools are installed; its tests run it under wine (tests/winhost).
find_program(TAVREN_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(TAVREN_MINGW_RC x86_64-w64-mingw32-windres)
set(TAVREN_WIN_HOST_DIR ${PROJECT_BINARY_DIR}/win-host CACHE INTERNAL "Build folder of the Windows host")
if(TAVREN_MINGW_CXX AND TAVREN_MINGW_RC)
    include(ExternalProject)
    set(_launcher "")
    if(TAVREN_CCACHE)
        set(_launcher -DCMAKE_C_COMPILER_LAUNCHER=${TAVREN_CCACHE} -DCMAKE_CXX_COMPILER_LAUNCHER=${TAVREN_CCACHE})
    endif()
    ExternalProject_Add(tavren_win_host
        SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
        BINARY_DIR ${TAVREN_WIN_HOST_DIR}
        CMAKE_GENERATOR Ninja
        CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
                   -DTAVREN_APP_DIR=${PROJECT_SOURCE_DIR}/app ${_launcher}
        BUILD_ALWAYS ON
        INSTALL_COMMAND ""
        USES_TERMINAL_BUILD ON)
endif()
