# tavren_add_test(NAME n SOURCES ... [LIBS ...] [LABELS ...] [GUI] [TIMEOUT s] [ENV k=v ...])
# One QtTest program per unit of behaviour. GUI tests run on the offscreen platform.
function(tavren_add_test)
    cmake_parse_arguments(T "GUI" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    tavren_warnings(${T_NAME})
    target_link_libraries(${T_NAME} PRIVATE Qt6::Test ${T_LIBS})
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_BINARY_DIR}/generated)
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/bin
                                               BUILD_RPATH "${TAVREN_DATA_DIR}")
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set(env "QT_QPA_PLATFORM=offscreen" "QT_FORCE_STDERR_LOGGING=1" "TAVREN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
            "TAVREN_BINARY_DIR=${PROJECT_BINARY_DIR}" ${T_ENV})
    set(labels ${T_LABELS})
    if(T_GUI)
        list(APPEND labels gui)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}" ENVIRONMENT "${env}")
endfunction()

