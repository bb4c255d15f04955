# The proxy core service and its binding to the core library.
if(NOT TARGET tavren_bindings)
    add_subdirectory(${PROJECT_SOURCE_DIR}/app/generated_bindings ${CMAKE_BINARY_DIR}/app/generated_bindings)
endif()
find_package(Qt6 REQUIRED COMPONENTS Concurrent)
set(_clash_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(tavren_clash STATIC
    ${_clash_dir}/clash_service.h ${_clash_dir}/clash_service.cpp
    ${_clash_dir}/clash_service_state.cpp ${_clash_dir}/clash_service_profiles.cpp
    ${_clash_dir}/clash_service_groups.cpp ${_clash_dir}/clash_service_daemon.cpp
    ${_clash_dir}/clash_service_system_proxy.cpp
    ${_clash_dir}/clash/proxy_group_model.h ${_clash_dir}/clash/proxy_group_model.cpp
    ${_clash_dir}/clash/local_core_access.h ${_clash_dir}/clash/local_core_access.cpp)
target_link_libraries(tavren_clash PUBLIC tavren_bindings tavren_cache tavren_constant tavren_bean tavren_http
                                          tavren_translation tavren_runtime tavren_platform tavren_notification yaml-cpp
                                          Qt6::Core Qt6::Qml Qt6::Concurrent QCoro6::Core QCoro6::Qml)
tavren_app_component(tavren_clash)

# The core's assets: the start-up configuration and a small country database made at build time
# (no megabyte binaries in the repository; TAVREN_COUNTRY_DB takes a real one instead).
set(TAVREN_COUNTRY_DB "" CACHE FILEPATH "Country.mmdb to ship instead of the generated one")
add_executable(tavren_make_country_db ${PROJECT_SOURCE_DIR}/app/assets/tp/clash/make_country_db.cpp)
tavren_warnings(tavren_make_country_db)
target_include_directories(tavren_make_country_db PRIVATE ${PROJECT_SOURCE_DIR}/core/src)
set_target_properties(tavren_make_country_db PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
set(_clash_assets ${CMAKE_BINARY_DIR}/app/assets/tp/clash)
if(TAVREN_COUNTRY_DB)
    configure_file(${TAVREN_COUNTRY_DB} ${_clash_assets}/Country.mmdb COPYONLY)
else()
    add_custom_command(OUTPUT ${_clash_assets}/Country.mmdb
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${_clash_assets}
                       COMMAND tavren_make_country_db ${_clash_assets}/Country.mmdb
                       DEPENDS tavren_make_country_db VERBATIM)
endif()
configure_file(${PROJECT_SOURCE_DIR}/app/assets/tp/clash/config.yaml ${_clash_assets}/config.yaml COPYONLY)
qt_add_resources(tavren_clash clash_assets
    PREFIX /
    BASE ${CMAKE_BINARY_DIR}/app
    FILES ${_clash_assets}/config.yaml ${_clash_assets}/Country.mmdb)
# Until the system-proxy backends are part of the module, the facility reports that it has none.
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/app/platform/system_proxy.cpp)
    target_sources(tavren_clash PRIVATE ${_clash_dir}/clash/system_proxy_fallback.cpp)
endif()
if(TARGET clash)
    add_dependencies(tavren_clash clash) # loaded at run time, never linked
endif()
