# Unity builds (every preset): a target's files are compiled a few at a time as one translation
# unit, so the inline and template code they share (Asio, Outcome, fmt, JSON) is generated once per
# group instead of once per file; that code is most of what a file compiles. A library's groups
# take its files in order, whatever their folder: most folders hold a few files, and grouping each
# folder alone paid for the shared code again and again (a library's folders together took a
# fourteenth off the release build's CPU and a sixteenth off the ThreadSanitizer build's against
# one folder below the target's own). A file added to a library regroups the files after it. The
# tests keep a folder's files apart from the next folder's (tests/core/sync; the directory's
# QUORVELLA_UNITY_DEPTH): their files name their own aliases for the code they test.
# The groups are our own files rather than CMake's unity build: CMake's include the sources by
# absolute path, which no other checkout's ccache can hit; ours include them by their path in the
# repository, as every other include does.
option(QUORVELLA_UNITY "Compile each folder's files a few at a time as one unit" OFF)
set(QUORVELLA_UNITY_FILES 24 CACHE STRING "How many files a unity group holds")
set(QUORVELLA_UNITY_DEPTH 0 CACHE STRING "How many folders below a target's own a group's folder is named by (0: the target's files together)")

# Files that can't share a translation unit with their neighbours: each defines, in its unnamed
# namespace, a name a neighbour defines too. Mark a new one here, or give the helper another name
# or a namespace of its own (each page-command room keeps its handlers in one); a folder (ending in
# "/") keeps all its files apart.
set(QUORVELLA_UNITY_ALONE
  core/files/xlsx.cpp core/runs/drive.cpp core/store/stored.cpp core/variants/pool.cpp
  tests/fakes/fake_service.cpp tests/support/failing_vfs.cpp tests/core/repo/run_writes_test.cpp
  tests/gen/routes/routes_test.cpp tests/core/media/media_test.cpp tests/core/variants/queue_test.cpp
  tests/core/context/versions_test.cpp tests/core/canvas/replies_test.cpp
  # its fixture is named Engine, which the worker's tests take from the sync engine
  tests/core/sync/net/service_engine_test.cpp
  # its leak suppressions join a test binary only with the fixtures beside them
  tests/support/documents.cpp
  # Beast's instantiations, the costliest units of all: each compiles alone, beside the others
  server/server.cpp server/live_socket.cpp
  # its JSON alias is the program's reader, its neighbours' Boost's
  server/signin.cpp)

function(quorvella_unity target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  # A group's folder: the target's own and this many below it.
  file(RELATIVE_PATH top ${PROJECT_SOURCE_DIR} ${dir})
  string(REPLACE "/" ";" top "${top}")
  list(LENGTH top depth)
  get_property(below DIRECTORY ${dir} PROPERTY QUORVELLA_UNITY_DEPTH)
  if(NOT below)
    set(below ${QUORVELLA_UNITY_DEPTH})
  endif()
  math(EXPR depth "${depth} + ${below}")
  set(keys "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    get_filename_component(folder ${rel} DIRECTORY)
    if(rel MATCHES "^\\.\\." OR rel IN_LIST QUORVELLA_UNITY_ALONE OR "${folder}/" IN_LIST QUORVELLA_UNITY_ALONE)
      continue()
    endif()
    # A file with flags of its own is compiled with them, alone. So is one the build writes: in a
    # group it is a dependency only through the compiler's depfile, whose spelling of its path (made
    # relative through the cache's base folder) is not the node the step writing it makes, so the
    # group wasn't recompiled in the build that rewrote it (the page's table linked with the old
    # offsets into the new page).
    set(own "")
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES SKIP_PRECOMPILE_HEADERS GENERATED)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own ON)
      endif()
    endforeach()
    if(own)
      continue()
    endif()
    string(REPLACE "/" ";" parts "${folder}")
    list(LENGTH parts n)
    if(n GREATER depth)
      list(SUBLIST parts 0 ${depth} parts)
    endif()
    list(JOIN parts "/" named)
    string(MAKE_C_IDENTIFIER "${named}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR group "${count_${key}} / ${QUORVELLA_UNITY_FILES}")
    math(EXPR count_${key} "${count_${key}} + 1")
    list(APPEND keys ${key}_${group})
    string(APPEND text_${key}_${group} "#include \"${rel}\"\n")
    # Compiled through its group only, in every target of this folder that has it: each of them
    # groups it too.
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  list(REMOVE_DUPLICATES keys)
  get_target_property(binary ${target} BINARY_DIR)
  foreach(key IN LISTS keys)
    set(unit ${binary}/unity/${target}/${key}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text_${key}}" @ONLY)
    target_sources(${target} PRIVATE ${unit})
    set_source_files_properties(${unit} TARGET_DIRECTORY ${target} PROPERTIES INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()

# Every target of the tree, new ones included.
function(quorvella_unity_everywhere dir)
  if(NOT QUORVELLA_UNITY)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(alone ${target} QUORVELLA_UNITY_OFF)
    if(NOT alone)
      quorvella_unity(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quorvella_unity_everywhere(${sub})
  endforeach()
endfunction()
