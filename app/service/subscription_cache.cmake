# Local cache store: last known good copies in the settings store, and the subscription download.
add_library(tavren_cache STATIC
    ${CMAKE_CURRENT_LIST_DIR}/subscription_cache_service.cpp ${CMAKE_CURRENT_LIST_DIR}/subscription_cache_service.h)
target_link_libraries(tavren_cache PUBLIC tavren_bean tavren_http tavren_runtime QCoro6::Core)
tavren_app_component(tavren_cache)
