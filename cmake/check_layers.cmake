# Fails when a file under core/ includes a core module of a higher layer, or when two folders
# include each other (a tie the layers can't order). The layers, lowest first, are the table of
# docs/architecture.md: a module may include its own layer and those below. A folder named in no
# layer counts as a feature module.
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

# Two-way ties still standing, each a pair of folders in byte order. The connections, change
# capture and the run-time's origins are one idea spread over three folders (docs/architecture.md).
set(allowed_ties "db sync" "runtime sync" "canvas repo")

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
    if(NOT to STREQUAL from)
      set(tie_${from}_${to} "${source}")
      list(APPEND ties "${from} ${to}")
    endif()
    if(to_rank GREATER from_rank)
      string(REGEX REPLACE ".*\"(core/[^\"]+)\".*" "\\1" header "${line}")
      string(APPEND wrong "  ${source} includes ${header}: core/${to} is above core/${from}\n")
    endif()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES ties)
foreach(tie IN LISTS ties)
  string(REPLACE " " ";" pair "${tie}")
  list(GET pair 0 a)
  list(GET pair 1 b)
  if(a STRLESS b AND DEFINED tie_${b}_${a})
    list(FIND allowed_ties "${a} ${b}" allowed)
    if(allowed EQUAL -1)
      string(APPEND wrong "  core/${a} and core/${b} include each other (${tie_${a}_${b}}, ${tie_${b}_${a}})\n")
    endif()
  endif()
endforeach()

if(wrong)
  message(FATAL_ERROR "includes against the order of the layers (docs/architecture.md):\n${wrong}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files of core/ follow the order of the layers")
