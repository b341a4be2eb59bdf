# One interface target that carries the project's compile settings: warnings, sanitizers and the
# build settings that the code reads as macros.
add_library(wendar_settings INTERFACE)
target_compile_options(wendar_settings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(WENDAR_WERROR)
  target_compile_options(wendar_settings INTERFACE -Werror)
endif()
if(WENDAR_SANITIZE)
  target_compile_options(wendar_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(wendar_settings INTERFACE -fsanitize=address,undefined)
endif()
target_compile_definitions(wendar_settings INTERFACE
  QT_NO_KEYWORDS
  WENDAR_VERSION="${PROJECT_VERSION}"
  WENDAR_DEFAULT_ORV_BASE="${WENDAR_DEFAULT_ORV_BASE}"
  WENDAR_ROOM_PAGE_PREFIX="${WENDAR_ROOM_PAGE_PREFIX}"
  WENDAR_RECEIPT_PREFIX="${WENDAR_RECEIPT_PREFIX}"
  WENDAR_SERVER_TOKEN_PREFIX="${WENDAR_SERVER_TOKEN_PREFIX}")

# Collects the C++ sources of a folder (recursively) so that adding a file needs no CMake edit.
function(wendar_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()
