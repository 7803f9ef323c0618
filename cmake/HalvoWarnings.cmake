# Warnings are errors in our own code only; third-party headers come in as SYSTEM includes.
add_library(halvo_warnings INTERFACE)
target_compile_options(halvo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wno-missing-field-initializers)

if(HALVO_SANITIZE)
  # The function sanitizer is left out: clang 14 cannot emit its prologue data for the split
  # functions of a coroutine ("Cannot represent a difference across sections"). The vptr check is
  # left out as well: the web engine's libraries are built without RTTI and release their
  # shared_ptr control blocks through the copy of libstdc++'s inline code that our binaries
  # export, where the check sees an "invalid vptr" in every such object and stops the program.
  # The rest of UndefinedBehaviorSanitizer stays on.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function,vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=function,vptr)
endif()
