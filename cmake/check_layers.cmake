# Fails when a file under core/ includes a core module of a higher layer. The layers, lowest
# first, are the table of docs/architecture.md: a module may include its own layer and those
# below. A folder named in no layer counts as a feature module.
#   cmake -DSOURCE_DIR=<checkout> -P cmake/check_layers.cmake

set(layers
  "error"
  "common locks media models"
  "db sync runtime"
  "hub reads tombstone layout bring sharing routing"
  "store blobs"
  "repo canvas authors"
  "FEATURES"
  "open")

set(rank 0)
foreach(layer IN LISTS layers)
  string(REPLACE " " ";" folders "${layer}")
  foreach(folder IN LISTS folders)
    set(rank_${folder} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

function(rank_of folder out)
  if(DEFINED rank_${folder})
    set(${out} ${rank_${folder}} PARENT_SCOPE)
  else()
    set(${out} ${rank_FEATURES} PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/core/*.hpp" "${SOURCE_DIR}/core/*.cpp")
list(SORT sources)
set(wrong "")
foreach(source IN LISTS sources)
  string(REGEX REPLACE "^core/([^/]+)/.*" "\\1" from "${source}")
  rank_of(${from} from_rank)
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"core/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\"core/([^/\"]+)/.*" "\\1" to "${line}")
    rank_of(${to} to_rank)
    if(to_rank GREATER from_rank)
      string(REGEX REPLACE ".*\"(core/[^\"]+)\".*" "\\1" header "${line}")
      string(APPEND wrong "  ${source} includes ${header}: core/${to} is above core/${from}\n")
    endif()
  endforeach()
endforeach()

if(wrong)
  message(FATAL_ERROR "includes against the order of the layers (docs/architecture.md):\n${wrong}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files of core/ follow the order of the layers")
