# The module's side of the Windows host's C interface (compiled everywhere it can be).
target_sources(app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/host_interface.cpp ${CMAKE_CURRENT_LIST_DIR}/host_interface.h
                           ${CMAKE_CURRENT_LIST_DIR}/host_window_manager.cpp ${CMAKE_CURRENT_LIST_DIR}/host_window_manager.h)
