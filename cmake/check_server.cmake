# Fails when a file under server/ includes one of the program's own libraries: the server is a
# peer of the program and shares only base/ with it.
#   cmake -DSOURCE_DIR=<checkout> -P cmake/check_server.cmake

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/server/*.hpp" "${SOURCE_DIR}/server/*.cpp")
list(SORT sources)
set(wrong "")
foreach(source IN LISTS sources)
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "^(base|server)/")
      string(APPEND wrong "  ${source} includes ${header}\n")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "server/ includes only base/ and outside libraries:\n${wrong}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files of server/ include only base/ and outside libraries")
