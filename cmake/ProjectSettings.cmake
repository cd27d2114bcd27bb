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

# Hardening of every object and program the project builds, generated libraries included (so set for the
# whole tree, not through quillbox_settings): position-independent executables, stack canaries in
# functions with arrays or address-taken locals, and the relocation tables read-only once loaded (full
# RELRO). glibc's checked string and memory functions (FORTIFY) need optimisation to see buffer sizes
# and clash with ASan's own interceptors, so they are for optimised builds without sanitizers only.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro,-z,now)
if(NOT QUILLBOX_SANITIZE AND NOT QUILLBOX_LIBFUZZER)
  # A compiler that defines it already would warn of a redefinition, an error under QUILLBOX_WERROR.
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
