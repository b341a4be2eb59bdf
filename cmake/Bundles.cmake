# Application bundles in the Mac shape, signed with the build's key.
#
#   <Name>.app/Contents/Info.plist                  XML property list generated here
#   <Name>.app/Contents/MacOS/<executable>          a copy of the program
#   <Name>.app/Contents/Resources/trusted-roots     the public keys the program trusts as signing roots
#   <Name>.app/Contents/Resources/<Other>.app       bundles carried by this one (NESTED)
#   <Name>.app/Contents/Helpers/<tool>              the tool stand-ins every bundle carries (wendar_bundle_helper)
#   <Name>.app/Contents/_CodeSignature/Signature.json
#
# The signing key is generated into the build folder on first use (WENDAR_SIGNING_KEY names another one);
# it never lives in the source tree. Bundles land in ${CMAKE_BINARY_DIR}/bundles.

set(WENDAR_SIGNING_TEAM "Q7RLN2WNDR" CACHE STRING "Team that the build's code signatures name")
set(WENDAR_SIGNING_KEY "${CMAKE_BINARY_DIR}/signing/bundle-signing.key" CACHE FILEPATH
    "Ed25519 private key (PEM) that signs the bundles; made on first use when the file is missing")
set(WENDAR_TRUSTED_ROOT_KEYS "" CACHE STRING
    "Further trusted root keys (64 hexadecimal digits each, separated by ;) written into every bundle")
option(WENDAR_DEVELOPMENT_BUILD "Mark the console bundle as a development build (OrvDevelopmentBuild)" OFF)

set(WENDAR_BUNDLE_DIR "${CMAKE_BINARY_DIR}/bundles")
set(WENDAR_TRUSTED_ROOTS_FILE "${CMAKE_BINARY_DIR}/signing/trusted-roots")

# Bundle identifiers and the requirement texts each side checks the other against.
set(WENDAR_CONSOLE_IDENTIFIER "quorlen.orv.wendar.console")
set(WENDAR_HOST_IDENTIFIER "quorlen.orv.wendar")
set(WENDAR_SETUP_IDENTIFIER "quorlen.orv.wendar.setup")
set(WENDAR_HOST_REQUIREMENT
    "identifier \"${WENDAR_HOST_IDENTIFIER}\" and anchor apple generic and certificate leaf[subject.OU] = \"${WENDAR_SIGNING_TEAM}\"")
set(WENDAR_CLIENT_REQUIREMENT
    "identifier \"${WENDAR_CONSOLE_IDENTIFIER}\" and anchor apple generic and certificate leaf[subject.OU] = \"${WENDAR_SIGNING_TEAM}\"")

function(_wendar_xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(_wendar_plist_entry var key xml)
  _wendar_xml_escape(k "${key}")
  set(${var} "${${var}}\t<key>${k}</key>\n\t${xml}\n" PARENT_SCOPE)
endfunction()

function(_wendar_plist_string var key value)
  _wendar_xml_escape(v "${value}")
  _wendar_plist_entry(text "${key}" "<string>${v}</string>")
  set(${var} "${${var}}${text}" PARENT_SCOPE)
endfunction()

# The signing key and the trusted-roots file, made once per build folder.
function(_wendar_signing_key)
  if(TARGET wendar_signing_key)
    return()
  endif()
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/signing")
  add_custom_command(
    OUTPUT "${WENDAR_TRUSTED_ROOTS_FILE}"
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:wendar-codesign> keygen "${WENDAR_SIGNING_KEY}" "${WENDAR_TRUSTED_ROOTS_FILE}"
            ${WENDAR_TRUSTED_ROOT_KEYS}
    DEPENDS wendar-codesign
    COMMENT "Signing key and trusted roots"
    VERBATIM)
  add_custom_target(wendar_signing_key DEPENDS "${WENDAR_TRUSTED_ROOTS_FILE}")
endfunction()

# wendar_bundle_helper(<program target>): every bundle added afterwards carries this program in
# Contents/Helpers under its output file name (the launchctl and open stand-ins, found there at run time).
function(wendar_bundle_helper program)
  set_property(GLOBAL APPEND PROPERTY WENDAR_BUNDLE_HELPERS ${program})
endfunction()

# wendar_add_bundle(<program target> NAME <Name.app> IDENTIFIER <id>
#                   [STRINGS <key> <value> ...] [BOOLEANS <key> <ON|OFF> ...]
#                   [ROOT_HASH_KEY <key>] [NESTED <program target> ...])
# Lays out and signs the bundle of a program as the custom target <program target>_bundle. ROOT_HASH_KEY
# stores the SHA-1 of the build's signing key (40 hex digits) under that Info.plist key. NESTED copies the
# bundles of other programs into this one's Resources before it is signed.
function(wendar_add_bundle program)
  cmake_parse_arguments(B "" "NAME;IDENTIFIER;ROOT_HASH_KEY" "STRINGS;BOOLEANS;NESTED" ${ARGN})
  _wendar_signing_key()
  set(dir "${WENDAR_BUNDLE_DIR}/${B_NAME}")
  set(plist "${CMAKE_CURRENT_BINARY_DIR}/${program}.Info.plist")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${program}.bundle.stamp")
  string(REGEX REPLACE "\\.app$" "" display "${B_NAME}")

  set(entries "")
  _wendar_plist_string(entries CFBundleDevelopmentRegion "zh_CN")
  _wendar_plist_string(entries CFBundleExecutable "${program}")
  _wendar_plist_string(entries CFBundleIdentifier "${B_IDENTIFIER}")
  _wendar_plist_string(entries CFBundleInfoDictionaryVersion "6.0")
  _wendar_plist_string(entries CFBundleName "${display}")
  _wendar_plist_string(entries CFBundlePackageType "APPL")
  _wendar_plist_string(entries CFBundleShortVersionString "${PROJECT_VERSION}")
  _wendar_plist_string(entries CFBundleVersion "${PROJECT_VERSION}")
  list(LENGTH B_STRINGS n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET B_STRINGS ${i} key)
      list(GET B_STRINGS ${j} value)
      _wendar_plist_string(entries "${key}" "${value}")
    endforeach()
  endif()
  list(LENGTH B_BOOLEANS n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET B_BOOLEANS ${i} key)
      list(GET B_BOOLEANS ${j} value)
      if(value)
        _wendar_plist_entry(entries "${key}" "<true/>")
      else()
        _wendar_plist_entry(entries "${key}" "<false/>")
      endif()
    endforeach()
  endif()
  file(WRITE "${plist}.in"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n${entries}</dict>\n</plist>\n")
  configure_file("${plist}.in" "${plist}" COPYONLY)

  set(codesign ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:wendar-codesign>)
  set(commands
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${dir}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/Contents/MacOS" "${dir}/Contents/Resources"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${program}> "${dir}/Contents/MacOS/${program}"
    COMMAND ${CMAKE_COMMAND} -E copy "${plist}" "${dir}/Contents/Info.plist"
    COMMAND ${CMAKE_COMMAND} -E copy "${WENDAR_TRUSTED_ROOTS_FILE}" "${dir}/Contents/Resources/trusted-roots")
  set(depends ${program} "${plist}" "${WENDAR_TRUSTED_ROOTS_FILE}" wendar-codesign)
  get_property(helpers GLOBAL PROPERTY WENDAR_BUNDLE_HELPERS)
  if(helpers)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/Contents/Helpers")
  endif()
  foreach(helper ${helpers})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${helper}>
                                 "${dir}/Contents/Helpers/$<TARGET_FILE_NAME:${helper}>")
    list(APPEND depends ${helper})
  endforeach()
  foreach(nested ${B_NESTED})
    get_property(nested_dir GLOBAL PROPERTY WENDAR_BUNDLE_DIR_${nested})
    get_property(nested_stamp GLOBAL PROPERTY WENDAR_BUNDLE_STAMP_${nested})
    if(NOT nested_dir)
      message(FATAL_ERROR "wendar_add_bundle(${program}): the bundle of ${nested} must be added first")
    endif()
    get_filename_component(nested_name "${nested_dir}" NAME)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory "${nested_dir}"
                                 "${dir}/Contents/Resources/${nested_name}")
    list(APPEND depends "${nested_stamp}")
  endforeach()
  if(B_ROOT_HASH_KEY)
    list(APPEND commands COMMAND ${codesign} set-root-hash --roots "${WENDAR_TRUSTED_ROOTS_FILE}"
                                 "${dir}/Contents/Info.plist" "${B_ROOT_HASH_KEY}")
  endif()
  list(APPEND commands
    COMMAND ${codesign} sign --key "${WENDAR_SIGNING_KEY}" --team "${WENDAR_SIGNING_TEAM}" "${dir}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}")

  add_custom_command(OUTPUT "${stamp}" ${commands} DEPENDS ${depends}
                     COMMENT "Bundle ${B_NAME}" VERBATIM)
  add_custom_target(${program}_bundle ALL DEPENDS "${stamp}")
  add_dependencies(${program}_bundle wendar_signing_key)
  foreach(nested ${B_NESTED})
    add_dependencies(${program}_bundle ${nested}_bundle)
  endforeach()
  set_property(GLOBAL PROPERTY WENDAR_BUNDLE_DIR_${program} "${dir}")
  set_property(GLOBAL PROPERTY WENDAR_BUNDLE_STAMP_${program} "${stamp}")
endfunction()
