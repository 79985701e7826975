# Chooses the yyjson that kestrune is built on (KESTRUNE_YYJSON: AUTO, SYSTEM or OWN).
#
# An installed yyjson is found through its CMake package. yyjson's own install writes a
# yyjson-config.cmake without a version file, so the package is looked up without a version and
# the version is read from YYJSON_VERSION_HEX in its header, or else from its pkg-config file.
#
# Sets KESTRUNE_OWN_YYJSON (ON: the subset in compat/yyjson) and KESTRUNE_YYJSON_DESCRIPTION;
# with an installed yyjson, the target yyjson::yyjson, KESTRUNE_SYSTEM_YYJSON_INCLUDE_DIR and
# KESTRUNE_SYSTEM_YYJSON_VERSION.

set(KESTRUNE_YYJSON_MIN_VERSION 0.12)

# The version of the installed yyjson whose header lies in include_dir, or "" when unknown.
function(kestrune_yyjson_version include_dir out)
  set(version "")
  if(include_dir AND EXISTS "${include_dir}/yyjson.h")
    file(STRINGS "${include_dir}/yyjson.h" hex_line
      REGEX "^[ \t]*#[ \t]*define[ \t]+YYJSON_VERSION_HEX[ \t]+0x[0-9A-Fa-f]+")
    if(hex_line MATCHES "0x([0-9A-Fa-f]+)")
      math(EXPR hex "0x${CMAKE_MATCH_1}")
      math(EXPR major "(${hex} >> 16) & 255")
      math(EXPR minor "(${hex} >> 8) & 255")
      math(EXPR patch "${hex} & 255")
      set(version "${major}.${minor}.${patch}")
    endif()
  endif()
  if(NOT version)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(KESTRUNE_PC_YYJSON QUIET yyjson)
      if(KESTRUNE_PC_YYJSON_FOUND)
        set(version "${KESTRUNE_PC_YYJSON_VERSION}")
      endif()
    endif()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# Looks for an installed yyjson. Sets yyjson_usable, and yyjson_problem when one was found but
# cannot be used.
macro(kestrune_find_system_yyjson)
  set(yyjson_usable OFF)
  set(yyjson_problem "")
  find_package(yyjson CONFIG QUIET)
  if(NOT yyjson_FOUND OR NOT TARGET yyjson::yyjson)
    set(yyjson_problem "no CMake package 'yyjson' with a target yyjson::yyjson was found \
(searched CMAKE_PREFIX_PATH and the system prefixes; yyjson_DIR can point at its folder)")
  else()
    get_target_property(yyjson_include_dirs yyjson::yyjson INTERFACE_INCLUDE_DIRECTORIES)
    set(KESTRUNE_SYSTEM_YYJSON_INCLUDE_DIR "")
    foreach(dir IN LISTS yyjson_include_dirs)
      if(EXISTS "${dir}/yyjson.h")
        set(KESTRUNE_SYSTEM_YYJSON_INCLUDE_DIR "${dir}")
        break()
      endif()
    endforeach()
    kestrune_yyjson_version("${KESTRUNE_SYSTEM_YYJSON_INCLUDE_DIR}" yyjson_found_version)
    if(NOT yyjson_found_version)
      set(yyjson_problem "the yyjson package at ${yyjson_DIR} does not tell its version \
(no YYJSON_VERSION_HEX in its yyjson.h, no yyjson.pc)")
    elseif(yyjson_found_version VERSION_LESS KESTRUNE_YYJSON_MIN_VERSION)
      set(yyjson_problem "the yyjson at ${yyjson_DIR} is version ${yyjson_found_version}; \
kestrune needs ${KESTRUNE_YYJSON_MIN_VERSION} or newer")
    else()
      set(yyjson_usable ON)
    endif()
  endif()
endmacro()

if(KESTRUNE_YYJSON STREQUAL "SYSTEM")
  kestrune_find_system_yyjson()
  if(NOT yyjson_usable)
    message(FATAL_ERROR "KESTRUNE_YYJSON=SYSTEM: ${yyjson_problem}. \
Install yyjson ${KESTRUNE_YYJSON_MIN_VERSION} or newer, or configure with -DKESTRUNE_YYJSON=OWN.")
  endif()
  set(KESTRUNE_OWN_YYJSON OFF)
elseif(KESTRUNE_YYJSON STREQUAL "AUTO")
  kestrune_find_system_yyjson()
  if(yyjson_usable)
    set(KESTRUNE_OWN_YYJSON OFF)
  else()
    if(yyjson_FOUND)
      message(STATUS "kestrune: not using the installed yyjson: ${yyjson_problem}")
    endif()
    set(KESTRUNE_OWN_YYJSON ON)
  endif()
elseif(KESTRUNE_YYJSON STREQUAL "OWN")
  set(KESTRUNE_OWN_YYJSON ON)
else()
  message(FATAL_ERROR "KESTRUNE_YYJSON must be AUTO, SYSTEM or OWN, not '${KESTRUNE_YYJSON}'")
endif()

if(KESTRUNE_OWN_YYJSON)
  set(KESTRUNE_YYJSON_DESCRIPTION "own subset (compat/yyjson)")
else()
  set(KESTRUNE_SYSTEM_YYJSON_VERSION ${yyjson_found_version})
  set(KESTRUNE_YYJSON_DESCRIPTION
    "installed yyjson ${KESTRUNE_SYSTEM_YYJSON_VERSION} (${KESTRUNE_SYSTEM_YYJSON_INCLUDE_DIR})")
endif()
# A notice (on stderr) so that it shows also when a script hides the configure output.
message(NOTICE "kestrune: yyjson: ${KESTRUNE_YYJSON_DESCRIPTION} (KESTRUNE_YYJSON=${KESTRUNE_YYJSON})")
