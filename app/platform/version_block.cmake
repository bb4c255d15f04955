# On Windows the package information is the host program's version block.
if(WIN32)
    target_sources(tavren_platform PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/version_block_win.c ${CMAKE_CURRENT_LIST_DIR}/version_block_win.h)
    target_link_libraries(tavren_platform PRIVATE version)
endif()
