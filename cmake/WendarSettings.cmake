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

# Precompiled headers (WENDAR_PCH; the run's own build has them, scripts/run): the Qt, QCoro and standard
# headers most sources include, parsed once per library of many sources instead of once per source.
option(WENDAR_PCH "Precompile the headers most sources include, in the libraries of many sources" OFF)
function(wendar_precompile_headers target)
  if(WENDAR_PCH)
    target_precompile_headers(${target} PRIVATE
      <QByteArray> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray> <QJsonDocument> <QJsonObject> <QJsonValue>
      <QList> <QMap> <QObject> <QPointer> <QSet> <QString> <QStringList> <QTimer> <QUrl> <QCoro/QCoroTask>
      <chrono> <functional> <memory> <optional> <stdexcept> <string> <vector>)
  endif()
endfunction()
