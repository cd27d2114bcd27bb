# Compiler settings shared by every target of the project, as one interface target.
add_library(quillbox_settings INTERFACE)
target_compile_options(quillbox_settings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(QUILLBOX_WERROR)
  target_compile_options(quillbox_settings INTERFACE -Werror)
endif()
if(QUILLBOX_SANITIZE)
  target_compile_options(quillbox_settings INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(quillbox_settings INTERFACE -fsanitize=address,undefined)
endif()
# Coverage for libFuzzer in every library, so the fuzzer sees the branches of the code under test; a
# sanitizer finding aborts, which libFuzzer reports as a crash with its input.
if(QUILLBOX_LIBFUZZER)
  target_compile_options(quillbox_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(quillbox_settings INTERFACE -fsanitize=address,undefined)
endif()
