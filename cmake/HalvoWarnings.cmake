# Warnings are errors in our own code only; third-party headers come in as SYSTEM includes.
add_library(halvo_warnings INTERFACE)
target_compile_options(halvo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wno-missing-field-initializers)

if(HALVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
