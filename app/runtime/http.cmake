# The HTTP client every peer goes through (part of the runtime area).
add_library(tavren_http STATIC
    ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp ${CMAKE_CURRENT_LIST_DIR}/http_client.h)
target_link_libraries(tavren_http PUBLIC Qt6::Network QCoro6::Network nlohmann_json::nlohmann_json tavren_runtime
                                  PRIVATE tavren_bean)
tavren_app_component(tavren_http)
