# Warnings everywhere, errors in Debug; sanitizer builds on request.
function(tavren_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CONFIG:Debug>:-Werror>)
endfunction()

if(TAVREN_ASAN)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(TAVREN_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
