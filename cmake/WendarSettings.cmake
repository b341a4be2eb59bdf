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
# The settings the system leaves to the build (default Orv base, room-page prefix, receipt and token
# prefixes) reach only util/BuildSettings.cpp (src/util/CMakeLists.txt): changing one rebuilds
# that file, not every file of the project.
target_compile_definitions(wendar_settings INTERFACE
  QT_NO_KEYWORDS
  WENDAR_VERSION="${PROJECT_VERSION}")

# Collects the C++ sources of a folder (recursively) so that adding a file needs no CMake edit.
function(wendar_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()
