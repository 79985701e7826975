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
if(KESTRUNE_OWN_YYJSON)
  install(FILES ${PROJECT_SOURCE_DIR}/compat/yyjson/yyjson.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrune/compat)
endif()

set(KESTRUNE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrune)
install(EXPORT kestruneTargets NAMESPACE kestrune:: DESTINATION ${KESTRUNE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestrune-config.cmake.in
  ${PROJECT_BINARY_DIR}/kestrune-config.cmake
  INSTALL_DESTINATION ${KESTRUNE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrune-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/kestrune-config.cmake
  ${PROJECT_BINARY_DIR}/kestrune-config-version.cmake
  DESTINATION ${KESTRUNE_CMAKE_DIR})

if(KESTRUNE_OWN_YYJSON)
  set(KESTRUNE_PC_REQUIRES "")
  set(KESTRUNE_PC_CFLAGS "-I\${includedir}/kestrune/compat")
else()
  set(KESTRUNE_PC_REQUIRES "yyjson >= 0.12")
  set(KESTRUNE_PC_CFLAGS "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrune.pc.in ${PROJECT_BINARY_DIR}/kestrune.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrune.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
