# A GoogleTest binary's cases as CTest entries of up to ten cases of one suite each. A sanitized
# process's start and its leak check at exit cost more than most cases do: with a process a case,
# a third of the suites' time went there. An entry is named after its binary and suite
# ("core_tests:Drive"; "core_tests:Drive#2" for a suite's second ten). The cases are listed when
# ctest starts, again after each build of the binary.
#
#   quorvella_test_batches(<target> [TIMEOUT <seconds>] [ENVIRONMENT <var=value>...])
#
# ctest includes this file again with _QB_EXE and the rest set: it lists the cases, writes the
# entries to _QB_LIST and reads them from there.

set(QUORVELLA_TEST_BATCHES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(quorvella_test_batches target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "ENVIRONMENT")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches.cmake)
  # Bracket arguments keep spaces, equals signs and semicolons as they are.
  file(GENERATE OUTPUT ${include} CONTENT
"set(_QB_EXE [==[$<TARGET_FILE:${target}>]==])
set(_QB_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_batches_list.cmake]==])
set(_QB_NAME [==[${target}]==])
set(_QB_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(_QB_TIMEOUT ${arg_TIMEOUT})
set(_QB_ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
include([==[${QUORVELLA_TEST_BATCHES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# One entry of the written list: its name and the cases' filter.
function(_quorvella_batch list name filter)
  set(properties "TIMEOUT ${_QB_TIMEOUT} LABELS ${_QB_NAME} WORKING_DIRECTORY [==[${_QB_DIR}]==]")
  if(_QB_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${_QB_ENVIRONMENT}]==]")
  endif()
  set(${list} "${${list}}add_test([==[${name}]==] [==[${_QB_EXE}]==] [==[--gtest_filter=${filter}]==])
set_tests_properties([==[${name}]==] PROPERTIES ${properties})
" PARENT_SCOPE)
endfunction()

function(_quorvella_write_batches)
  set(size 10)
  execute_process(COMMAND ${_QB_EXE} --gtest_list_tests WORKING_DIRECTORY ${_QB_DIR} TIMEOUT 60
                  OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${_QB_EXE} --gtest_list_tests failed (${code}):\n${listed}\n${errors}")
  endif()
  # "Suite." (a typed suite's line adds "  # TypeParam = …"), then its cases indented by two
  # spaces (a parameterized one adds "  # GetParam() = …"). Any other line is gtest_main's.
  string(REPLACE ";" "\\;" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")
  set(suites "")
  set(in_suite OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
      set(in_suite ON)
      list(APPEND suites ${key})
      set(suite_${key} "${CMAKE_MATCH_1}")
      set(cases_${key} "")
    elseif(in_suite AND line MATCHES "^  ([^ ]+)( .*)?$")
      list(APPEND cases_${key} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(entries "")
  foreach(key IN LISTS suites)
    set(suite "${suite_${key}}")
    list(LENGTH cases_${key} count)
    if(count EQUAL 0)
      continue()
    elseif(count LESS_EQUAL size)
      _quorvella_batch(entries "${_QB_NAME}:${suite}" "${suite}.*")
      continue()
    endif()
    set(batch 0)
    set(filter "")
    set(taken 0)
    foreach(case IN LISTS cases_${key})
      string(APPEND filter "${suite}.${case}:")
      math(EXPR taken "${taken} + 1")
      math(EXPR count "${count} - 1")
      if(taken EQUAL size OR count EQUAL 0)
        math(EXPR batch "${batch} + 1")
        _quorvella_batch(entries "${_QB_NAME}:${suite}#${batch}" "${filter}")
        set(filter "")
        set(taken 0)
      endif()
    endforeach()
  endforeach()
  file(WRITE "${_QB_LIST}" "${entries}")
endfunction()

if(DEFINED _QB_EXE)
  if(NOT EXISTS "${_QB_EXE}")
    # Not built: an entry that fails saying so.
    add_test("${_QB_NAME}_NOT_BUILT" "${_QB_EXE}")
  else()
    if(NOT EXISTS "${_QB_LIST}" OR "${_QB_EXE}" IS_NEWER_THAN "${_QB_LIST}")
      _quorvella_write_batches()
    endif()
    include("${_QB_LIST}")
  endif()
endif()
