# The panel account: API client, account service and panel service.
set(_panel_dir ${CMAKE_CURRENT_LIST_DIR}/panel)
add_library(tavren_panel STATIC
    ${_panel_dir}/login_result.h
    ${_panel_dir}/panel_proxy.h ${_panel_dir}/panel_proxy.cpp
    ${_panel_dir}/user_service.h ${_panel_dir}/user_service.cpp
    ${_panel_dir}/panel_service.h ${_panel_dir}/panel_service.cpp)
target_link_libraries(tavren_panel PUBLIC tavren_clash tavren_constant tavren_cache tavren_dataprotection tavren_http tavren_bean
                                          tavren_translation tavren_runtime Qt6::Core QCoro6::Core)
tavren_app_component(tavren_panel)
