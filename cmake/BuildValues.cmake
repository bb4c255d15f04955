# Values fixed when the client is built. The defaults point at the demo panel on loopback
# (demo/), so a plain build is usable offline.
set(TAVREN_DISCOVERY_BASE_1 "http://127.0.0.1:17801" CACHE STRING "First discovery base")
set(TAVREN_DISCOVERY_BASE_2 "http://127.0.0.1:17802" CACHE STRING "Second discovery base")
set(TAVREN_DISCOVERY_BASE_3 "http://127.0.0.1:17803" CACHE STRING "Third discovery base")
set(TAVREN_VERSION_BASE_1 "http://127.0.0.1:17811" CACHE STRING "First version base")
set(TAVREN_VERSION_BASE_2 "http://127.0.0.1:17812" CACHE STRING "Second version base")
set(TAVREN_VERSION_BASE_3 "http://127.0.0.1:17813" CACHE STRING "Third version base")
# What a delay test fetches through a node: the demo nodes' site, so tests work offline. A real
# build sets an HTTPS address of a well-known public site.
set(TAVREN_DELAY_TEST_URL "http://127.0.0.1:17900/" CACHE STRING "Address the node delay tests fetch")
set(TAVREN_DISCOVERY_TOKEN "DemoDiscoveryToken000000000001" CACHE STRING "Discovery token (30 letters and digits)")
set(TAVREN_CLIENT_KEY "DemoClientKey00000000000000001" CACHE STRING "Client key (30 letters and digits)")
# A large public web site answering a plain GET with 200 (the login page's connectivity check) and
# the avatar image service (an MD5 of the e-mail is appended); the demo serves both.
set(TAVREN_CONNECTIVITY_URL "http://127.0.0.1:17822/connectivity" CACHE STRING "Connectivity check address")
set(TAVREN_AVATAR_BASE "http://127.0.0.1:17822/avatar/" CACHE STRING "Avatar image service base")
foreach(_value TAVREN_DISCOVERY_TOKEN TAVREN_CLIENT_KEY)
    if(NOT "${${_value}}" MATCHES "^[A-Za-z0-9]+$")
        message(FATAL_ERROR "${_value} must be letters and digits")
    endif()
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_values.h.in ${CMAKE_BINARY_DIR}/generated/build_values.h @ONLY)
