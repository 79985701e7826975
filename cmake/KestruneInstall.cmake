# Installs headers, the library, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS kestrune EXPORT kestruneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/kestrune/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrune
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "detail" EXCLUDE)
install(FILES ${KESTRUNE_GENERATED_INCLUDE_DIR}/kestrune/core/json_config.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrune/core)

set(KESTRUNE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrune)
install(EXPORT kestruneTargets NAMESPACE kestrune:: DESTINATION ${KESTRUNE_CMAKE_DIR})
if(KESTRUNE_OWN_YYJSON)
  set(KESTRUNE_YYJSON_CHOICE OWN)
else()
  set(KESTRUNE_YYJSON_CHOICE SYSTEM)
endif()
# Whether an application's link needs yyjson: only a static kestrune on an installed yyjson.
get_target_property(KESTRUNE_LIBRARY_TYPE kestrune TYPE)
if(NOT KESTRUNE_OWN_YYJSON AND KESTRUNE_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  set(KESTRUNE_LINKS_YYJSON ON)
else()
  set(KESTRUNE_LINKS_YYJSON OFF)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestrune-config.cmake.in
  ${PROJECT_BINARY_DIR}/kestrune-config.cmake
  INSTALL_DESTINATION ${KESTRUNE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrune-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/kestrune-config.cmake
  ${PROJECT_BINARY_DIR}/kestrune-config-version.cmake
  DESTINATION ${KESTRUNE_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so the install can be moved
# (or made with cmake --install --prefix) after configuring. Flags mirror the CMake target.
set(KESTRUNE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
if(IS_ABSOLUTE "${KESTRUNE_PC_LIBDIR}")
  file(RELATIVE_PATH KESTRUNE_PC_LIBDIR "${CMAKE_INSTALL_PREFIX}" "${KESTRUNE_PC_LIBDIR}")
endif()
set(KESTRUNE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${KESTRUNE_PC_INCLUDEDIR}")
  file(RELATIVE_PATH KESTRUNE_PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}" "${KESTRUNE_PC_INCLUDEDIR}")
endif()
file(RELATIVE_PATH KESTRUNE_PC_TO_PREFIX "/root/${KESTRUNE_PC_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" KESTRUNE_PC_TO_PREFIX "${KESTRUNE_PC_TO_PREFIX}")
get_target_property(KESTRUNE_PC_DEFINITIONS kestrune INTERFACE_COMPILE_DEFINITIONS)
list(TRANSFORM KESTRUNE_PC_DEFINITIONS PREPEND "-D")
list(JOIN KESTRUNE_PC_DEFINITIONS " " KESTRUNE_PC_DEFINITIONS)
# pkg-config splits a field into flags at white space unless it is escaped, as it escapes the
# .pc file's own folder: a path written here keeps its spaces, quotes and backslashes so.
function(kestrune_pc_escape out path)
  string(REPLACE "\\" "\\\\" path "${path}")
  foreach(special IN ITEMS " " "\t" "\"" "'")
    string(REPLACE "${special}" "\\${special}" path "${path}")
  endforeach()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
set(KESTRUNE_PC_CFLAGS "")
# kestrune's headers include asio's (and no yyjson header).
foreach(dir IN LISTS ASIO_INCLUDE_DIR)
  if(dir AND NOT dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    kestrune_pc_escape(dir "${dir}")
    string(APPEND KESTRUNE_PC_CFLAGS " -I${dir}")
  endif()
endforeach()
# A static kestrune on an installed yyjson needs that yyjson at the application's link: through
# yyjson's own pkg-config file when yyjson installed one beside its CMake package, else by the
# library file. Every other build needs nothing more. The text is a line of its own, after Libs.
set(KESTRUNE_PC_STATIC_LINK "")
if(KESTRUNE_LINKS_YYJSON)
  if(EXISTS "${yyjson_DIR}/../../pkgconfig/yyjson.pc")
    set(KESTRUNE_PC_STATIC_LINK "\nRequires.private: yyjson")
  else()
    get_target_property(KESTRUNE_YYJSON_LIBRARY yyjson::yyjson LOCATION)
    if(KESTRUNE_YYJSON_LIBRARY)
      kestrune_pc_escape(KESTRUNE_YYJSON_LIBRARY "${KESTRUNE_YYJSON_LIBRARY}")
      set(KESTRUNE_PC_STATIC_LINK "\nLibs.private: ${KESTRUNE_YYJSON_LIBRARY}")
    else()
      message(WARNING "kestrune: yyjson::yyjson names no library file and no yyjson.pc lies \
beside its package: kestrune.pc cannot tell a static link where yyjson is")
    endif()
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrune.pc.in ${PROJECT_BINARY_DIR}/kestrune.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrune.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
