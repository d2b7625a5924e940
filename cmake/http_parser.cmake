# http-parser 2.9.4 from Debian's source package (fetched by scripts/deps.sh
# into .deps/http-parser), built strict into a private static archive: PIC,
# every symbol hidden, so libyarx.so neither exports its names nor lets a
# host's copy of the library take its calls over.
set(YARX_HTTP_PARSER_DIR ${CMAKE_SOURCE_DIR}/.deps/http-parser CACHE PATH
    "Unpacked http-parser source package")
set(_hp_header ${YARX_HTTP_PARSER_DIR}/http_parser.h)
if(NOT EXISTS ${_hp_header} OR NOT EXISTS ${YARX_HTTP_PARSER_DIR}/http_parser.c)
  message(FATAL_ERROR "no http-parser source in ${YARX_HTTP_PARSER_DIR}: run sh scripts/deps.sh")
endif()
foreach(_part MAJOR MINOR PATCH)
  file(STRINGS ${_hp_header} _line REGEX "^#define HTTP_PARSER_VERSION_${_part} ")
  string(REGEX REPLACE "^#define HTTP_PARSER_VERSION_${_part} +([0-9]+).*" "\\1" _hp_${_part} "${_line}")
endforeach()
set(_hp_version "${_hp_MAJOR}.${_hp_MINOR}.${_hp_PATCH}")
if(NOT _hp_version STREQUAL "2.9.4")
  message(FATAL_ERROR "${_hp_header} is http-parser ${_hp_version}; yarx is built against 2.9.4 only")
endif()

add_library(yarx_http_parser STATIC ${YARX_HTTP_PARSER_DIR}/http_parser.c)
set_target_properties(yarx_http_parser PROPERTIES POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden)
# Strict checks; the header limit stays the default 80 KiB.
target_compile_definitions(yarx_http_parser PUBLIC HTTP_PARSER_STRICT=1)
target_compile_options(yarx_http_parser PRIVATE -w)
target_include_directories(yarx_http_parser SYSTEM PUBLIC ${YARX_HTTP_PARSER_DIR})
