# Fails when a file under core/ includes a core module of a higher layer, or when two folders
# include each other (a tie the layers can't order). The layers, lowest first, are the table of
# docs/architecture.md: a module may include its own layer and those below. A folder named in no
# layer counts as a feature module. A sub-folder named in a layer ("sync/net") ranks apart from
# its module.
#   cmake -DSOURCE_DIR=<checkout> -P cmake/check_layers.cmake

set(layers
  "error"
  "common locks media models update_feed update"
  "db sync runtime sync/apply"
  "hub reads tombstone layout bring sharing routing"
  "store blobs"
  "repo canvas authors"
  "FEATURES blobs/engine blobs/store sync/net sync/live sync/film sync/worker sync/refused sync/fake assistant/host bring/drive"
  "open")

set(rank 0)
foreach(layer IN LISTS layers)
  string(REPLACE " " ";" folders "${layer}")
  foreach(folder IN LISTS folders)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    set(rank_${key} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

# Two-way ties still standing, each a pair of folders in byte order. The connections, change
# capture and the run-time's origins are one idea spread over three folders (docs/architecture.md).
set(allowed_ties "db sync" "runtime sync")

# The rank of a path below core/ ("sync/net/http.hpp"): its sub-folder's when that has one, else
# its module's.
function(rank_of path out)
  string(REGEX MATCH "^[^/]+/[^/]+/" sub "${path}")
  string(REGEX REPLACE "/$" "" sub "${sub}")
  string(MAKE_C_IDENTIFIER "${sub}" sub_key)
  string(REGEX REPLACE "/.*" "" module "${path}")
  string(MAKE_C_IDENTIFIER "${module}" module_key)
  if(sub AND DEFINED rank_${sub_key})
    set(${out} ${rank_${sub_key}} PARENT_SCOPE)
  elseif(DEFINED rank_${module_key})
    set(${out} ${rank_${module_key}} PARENT_SCOPE)
  else()
    set(${out} ${rank_FEATURES} PARENT_SCOPE)
  endif()
endfunction()

# The unit two-way ties are judged by: the sub-folder when it ranks apart, else the module.
function(unit_of path out)
  string(REGEX MATCH "^[^/]+/[^/]+/" sub "${path}")
  string(REGEX REPLACE "/$" "" sub "${sub}")
  string(MAKE_C_IDENTIFIER "${sub}" sub_key)
  if(sub AND DEFINED rank_${sub_key})
    set(${out} "${sub}" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/.*" "" module "${path}")
    set(${out} "${module}" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/core/*.hpp" "${SOURCE_DIR}/core/*.cpp")
list(SORT sources)
set(wrong "")
set(ties "")
foreach(source IN LISTS sources)
  string(REGEX REPLACE "^core/" "" from "${source}")
  unit_of(${from} from_module)
  rank_of(${from} from_rank)
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"core/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\"core/([^\"]+)\".*" "\\1" to "${line}")
    unit_of(${to} to_module)
    rank_of(${to} to_rank)
    if(NOT to_module STREQUAL from_module)
      set(tie_${from_module}_${to_module} "${source}")
      list(APPEND ties "${from_module} ${to_module}")
    endif()
    if(to_rank GREATER from_rank)
      string(REGEX REPLACE "/[^/]*$" "" to_folder "${to}")
      string(REGEX REPLACE "/[^/]*$" "" from_folder "${from}")
      string(APPEND wrong "  ${source} includes core/${to}: core/${to_folder} is above core/${from_folder}\n")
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
