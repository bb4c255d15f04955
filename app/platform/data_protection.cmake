# Per-user protection of secrets at rest (the access token): DPAPI on Windows, AES-256-GCM with
# a key in the Secret Service on Linux or in the Keychain on macOS.
add_library(tavren_dataprotection STATIC
    ${CMAKE_CURRENT_LIST_DIR}/data_protection.h ${CMAKE_CURRENT_LIST_DIR}/data_protection.cpp)
target_link_libraries(tavren_dataprotection PUBLIC tavren_runtime Qt6::Core)
if(WIN32)
    target_sources(tavren_dataprotection PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/data_protection_win.c ${CMAKE_CURRENT_LIST_DIR}/data_protection_win.h)
    target_link_libraries(tavren_dataprotection PRIVATE crypt32)
else()
    target_sources(tavren_dataprotection PRIVATE ${CMAKE_CURRENT_LIST_DIR}/data_protection_keystore.h)
    target_link_libraries(tavren_dataprotection PRIVATE OpenSSL::Crypto)
    if(APPLE)
        target_sources(tavren_dataprotection PRIVATE ${CMAKE_CURRENT_LIST_DIR}/data_protection_keychain.cpp)
        target_link_libraries(tavren_dataprotection PRIVATE "-framework Security" "-framework CoreFoundation")
    else()
        if(NOT TARGET PkgConfig::LIBSECRET)
            pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)
        endif()
        target_sources(tavren_dataprotection PRIVATE ${CMAKE_CURRENT_LIST_DIR}/data_protection_secret_service.cpp)
        target_link_libraries(tavren_dataprotection PRIVATE PkgConfig::LIBSECRET)
    endif()
endif()
tavren_app_component(tavren_dataprotection)
