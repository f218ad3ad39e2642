# One INTERFACE target carries the flags of our own code. Third-party headers
# come in as system includes, so -Werror applies to what we write only.
add_library(quorvane_warnings INTERFACE)
target_compile_options(quorvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  $<$<BOOL:${QUORVANE_WERROR}>:-Werror>
  $<$<CXX_COMPILER_ID:GNU>:-Wno-interference-size>
  # GCC 12 reports impossible overlaps inside libstdc++'s string code once it
  # inlines at -O3 (its bug 105651); keep the warning visible, not fatal.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-error=restrict>)
target_compile_definitions(quorvane_warnings INTERFACE
  QT_NO_KEYWORDS QT_NO_CAST_FROM_BYTEARRAY QT_USE_QSTRINGBUILDER)

if(QUORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUORVANE_TSAN)
  if(QUORVANE_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
