# Unity builds (the dev and tsan presets): a target's files are compiled a few at a time as one
# translation unit, so the inline and template code they share (Asio, Outcome, fmt, JSON) is
# generated once per group instead of once per file; that code is most of what a file compiles.
# A group holds files of one folder only, so a file added to a folder regroups that folder alone.
set(QUORVELLA_UNITY_FILES 6 CACHE STRING "How many files of one folder a unity group holds")

# Files that can't share a translation unit with their neighbours: each defines, in its unnamed
# namespace, a name a neighbour defines too. Mark a new one here (or give the helper another name);
# a folder (ending in "/") keeps all its files apart: every page-command room has its own `rows`.
set(QUORVELLA_UNITY_ALONE
  app/commands/
  core/files/xlsx.cpp core/runs/drive.cpp core/store/stored.cpp core/variants/pool.cpp
  tests/fakes/fake_service.cpp tests/support/failing_vfs.cpp tests/core/repo/run_writes_test.cpp
  tests/gen/routes/routes_test.cpp tests/core/media/media_test.cpp tests/core/variants/queue_test.cpp
  tests/core/context/versions_test.cpp tests/core/canvas/replies_test.cpp
  # its leak suppressions join a test binary only with the fixtures beside them
  tests/support/documents.cpp)

function(quorvella_unity target)
  if(NOT CMAKE_UNITY_BUILD OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    get_filename_component(folder ${rel} DIRECTORY)
    if(rel IN_LIST QUORVELLA_UNITY_ALONE OR "${folder}/" IN_LIST QUORVELLA_UNITY_ALONE OR rel MATCHES "^\\.\\.")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR group "${count_${key}} / ${QUORVELLA_UNITY_FILES}")
    math(EXPR count_${key} "${count_${key}} + 1")
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${key}_${group}")
  endforeach()
endfunction()

# Every target of the tree that builds unity groups, new ones included.
function(quorvella_unity_everywhere dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    if(unity)
      quorvella_unity(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quorvella_unity_everywhere(${sub})
  endforeach()
endfunction()
