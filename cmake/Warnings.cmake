# Warning and sanitizer flags, carried by an interface target.
add_library(vsa_warnings INTERFACE)
target_compile_options(vsa_warnings INTERFACE -Wall -Wextra)
if(VSA_WERROR)
    target_compile_options(vsa_warnings INTERFACE -Werror)
endif()
if(VSA_SANITIZE)
    # Applied to everything built here, GoogleTest included.
    add_compile_options(-fsanitize=${VSA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${VSA_SANITIZE})
endif()
