# Build-time checks of the installed headers: each compiles on its own, and kestrune.hpp brings
# in every one of them. The list is globbed, so a new public header is checked without edits.
file(GLOB_RECURSE KESTRUNE_PUBLIC_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/kestrune/*.hpp)
list(FILTER KESTRUNE_PUBLIC_HEADERS EXCLUDE REGEX "(^|/)detail/")
list(APPEND KESTRUNE_PUBLIC_HEADERS kestrune/core/json_config.hpp)
list(SORT KESTRUNE_PUBLIC_HEADERS)

set(check_dir ${PROJECT_BINARY_DIR}/header_check)
set(check_sources "")
set(check_depends "")
foreach(header IN LISTS KESTRUNE_PUBLIC_HEADERS)
  string(MAKE_C_IDENTIFIER ${header} stem)
  # Included twice: the second inclusion must be harmless too.
  file(CONFIGURE OUTPUT ${check_dir}/${stem}.cpp
    CONTENT "#include <${header}>\n#include <${header}>\n" @ONLY)
  list(APPEND check_sources ${check_dir}/${stem}.cpp)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${header})
    list(APPEND check_depends ${PROJECT_SOURCE_DIR}/${header})
  endif()
endforeach()
add_library(kestrune_header_check OBJECT ${check_sources})
target_link_libraries(kestrune_header_check PRIVATE kestrune)
kestrune_warnings(kestrune_header_check)

list(JOIN KESTRUNE_PUBLIC_HEADERS "\n" header_lines)
file(CONFIGURE OUTPUT ${check_dir}/public_headers.txt CONTENT "${header_lines}\n" @ONLY)
add_custom_command(OUTPUT ${check_dir}/umbrella.stamp
  COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DGENERATED_DIR=${KESTRUNE_GENERATED_INCLUDE_DIR} -DHEADER_LIST=${check_dir}/public_headers.txt
    -DSTAMP=${check_dir}/umbrella.stamp -P ${PROJECT_SOURCE_DIR}/cmake/KestruneCheckUmbrella.cmake
  DEPENDS ${check_depends} ${check_dir}/public_headers.txt
    ${PROJECT_SOURCE_DIR}/cmake/KestruneCheckUmbrella.cmake
  COMMENT "Checking that kestrune/kestrune.hpp includes every public header"
  VERBATIM)
add_custom_target(kestrune_umbrella_check ALL DEPENDS ${check_dir}/umbrella.stamp)
