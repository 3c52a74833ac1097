# One ctest test per GoogleTest suite: `<prefix><suite>`, which runs the
# executable with --gtest_filter=<suite>.*.  A process per suite rather than
# per case: starting a sanitized binary costs more than most unit cases, and
# the names stay what the sources call them (a parameterised suite is
# "<instantiation>/<suite>", its rows named by the instantiation), so that
# --rerun-failed finds them again.
#
#   gtest_add_suites(TARGET <target> PREFIX <prefix>
#                    [EXCLUDE <regex>]          suites whose name matches are left out
#                    [ONLY <pattern>...]        only the cases that these GoogleTest
#                                               patterns select ("Suite.Case",
#                                               "Row/Suite.*"), each suite's test
#                                               naming its selected cases
#                    [LAUNCHER <command>...]    put before the executable
#                    [ENVIRONMENT <var=value>...]
#                    [FIXTURES <fixture>...]    FIXTURES_REQUIRED
#                    [SECONDS_PER_CASE <n>]     TIMEOUT and COST: n per case
#                                               (the timeout at least 60, and
#                                               120 more with a LAUNCHER)
#                    [LONG <regex>]             suites whose name matches wait out
#                                               long waits whatever their count of
#                                               cases: COST 1500, among the first
#                    [SPLIT <regex> <n>]        suites whose name matches run as
#                                               tests of at most n cases each,
#                                               `<prefix><suite>.<k>of<parts>`:
#                                               a long chain of runs that mostly
#                                               wait, side by side
#                    [PROPERTIES <name> <value>...])   single values only
#
# The suites are listed when ctest runs (--gtest_list_tests), and again only
# when the executable, this registration or this file is newer than the list: a build
# never has to start the binary.  A suite whose every case skipped is
# reported skipped only when the executable says so with exit code 77 (the
# end-to-end harness does); a case that skips among others that pass leaves
# the suite passed, its reason in the output.

set(_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(gtest_add_suites)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TARGET;PREFIX;EXCLUDE;SECONDS_PER_CASE;LONG"
                        "LAUNCHER;ENVIRONMENT;FIXTURES;PROPERTIES;ONLY;SPLIT")
  if(NOT ARG_TARGET OR NOT ARG_PREFIX)
    message(FATAL_ERROR "gtest_add_suites: TARGET and PREFIX are required")
  endif()
  if(NOT ARG_SECONDS_PER_CASE)
    set(ARG_SECONDS_PER_CASE 10)
  endif()
  string(MAKE_C_IDENTIFIER "${ARG_PREFIX}" tag)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_${tag})
  # Lists travel as bracket arguments, ';' and all.
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${ARG_TARGET}>]==])\n"
    "  if(NOT EXISTS [==[${base}_suites.cmake]==] OR\n"
    "     NOT [==[${base}_suites.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${ARG_TARGET}>]==] OR\n"
    "     NOT [==[${base}_suites.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${base}_suites.cmake]==] IS_NEWER_THAN [==[${_GTEST_SUITES_SCRIPT}]==])\n"
    "    include([==[${_GTEST_SUITES_SCRIPT}]==])\n"
    "    _gtest_write_suites(\n"
    "      [==[$<TARGET_FILE:${ARG_TARGET}>]==] [==[${base}_suites.cmake]==]\n"
    "      [==[${ARG_PREFIX}]==] [==[${ARG_EXCLUDE}]==] [==[${ARG_SECONDS_PER_CASE}]==]\n"
    "      [==[${ARG_LAUNCHER}]==] [==[${ARG_ENVIRONMENT}]==] [==[${ARG_FIXTURES}]==]\n"
    "      [==[${ARG_PROPERTIES}]==] [==[${ARG_ONLY}]==] [==[${ARG_LONG}]==]\n"
    "      [==[${ARG_SPLIT}]==])\n"
    "  endif()\n"
    "  include([==[${base}_suites.cmake]==])\n"
    "else()\n"
    "  add_test([==[${ARG_PREFIX}NOT_BUILT]==] [==[${ARG_TARGET} was not built]==])\n"
    "endif()\n")
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# At ctest time: lists the suites of `exe` and writes their tests to `out`.
function(_gtest_write_suites exe out prefix exclude seconds launcher environment fixtures
         properties only long split)
  set(split_regex "")
  set(split_cases 0)
  if(split)
    list(GET split 0 split_regex)
    list(GET split 1 split_cases)
  endif()
  set(selection)
  if(only)
    list(JOIN only ":" selection)
    set(selection "--gtest_filter=${selection}")
  endif()
  execute_process(COMMAND ${exe} --gtest_list_tests ${selection}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc
                  TIMEOUT 60)
  if(NOT rc EQUAL 0)
    # A test that fails and says why, instead of tests that silently vanish.
    file(WRITE ${out}
      "add_test([==[${prefix}LISTING_FAILED]==] [==[${exe}]==] --gtest_list_tests)\n")
    return()
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_" OR
         (exclude AND suite MATCHES "${exclude}"))
        set(suite "")
      else()
        list(APPEND suites "${suite}")
        set(count_${suite} 0)
      endif()
    elseif(suite AND line MATCHES "^  ([^ ]+)")
      set(case "${CMAKE_MATCH_1}")
      if(NOT case MATCHES "^DISABLED_")
        math(EXPR count_${suite} "${count_${suite}} + 1")
        list(APPEND cases_${suite} "${suite}.${case}")
      endif()
    endif()
  endforeach()
  set(text "")
  foreach(suite IN LISTS suites)
    if(count_${suite} EQUAL 0)
      continue()
    endif()
    # A suite to split: its cases in parts of at most split_cases, each
    # part a test that names its cases.
    set(parts 1)
    if(split_regex AND suite MATCHES "${split_regex}" AND count_${suite} GREATER split_cases)
      math(EXPR parts "(${count_${suite}} + ${split_cases} - 1) / ${split_cases}")
    endif()
    foreach(part RANGE 1 ${parts})
      set(name "${prefix}${suite}")
      set(filter "${suite}.*")
      set(count ${count_${suite}})
      if(only)
        list(JOIN cases_${suite} ":" filter)
      endif()
      if(parts GREATER 1)
        set(name "${name}.${part}of${parts}")
        math(EXPR first "(${part} - 1) * ${split_cases}")
        list(SUBLIST cases_${suite} ${first} ${split_cases} chosen)
        list(LENGTH chosen count)
        list(JOIN chosen ":" filter)
      endif()
      math(EXPR timeout "${seconds} * ${count}")
      if(timeout LESS 60)
        set(timeout 60)
      endif()
      # A launcher's own start counts against the test too: a Wine slot's
      # first (a copy of the prefix, its server and services) takes seconds
      # idle and may take up to the two minutes its script allows on a loaded
      # machine, before the first case begins.
      if(launcher)
        math(EXPR timeout "${timeout} + 120")
      endif()
      set(command)
      foreach(word IN LISTS launcher ITEMS "${exe}" "--gtest_filter=${filter}")
        string(APPEND command " [==[${word}]==]")
      endforeach()
      string(APPEND text "add_test([==[${name}]==]${command})\n")
      # A suite's COST is its bound: ctest starts the costliest first, so that
      # a long suite does not begin last.
      math(EXPR cost "${seconds} * ${count}")
      if(long AND suite MATCHES "${long}" AND cost LESS 1500)
        set(cost 1500)
      endif()
      string(APPEND text "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout} COST ${cost}")
      string(APPEND text " SKIP_RETURN_CODE 77")
      if(environment)
        string(APPEND text " ENVIRONMENT [==[${environment}]==]")
      endif()
      if(fixtures)
        string(APPEND text " FIXTURES_REQUIRED [==[${fixtures}]==]")
      endif()
      set(key "")
      foreach(item IN LISTS properties)
        if(key STREQUAL "")
          set(key "${item}")
        else()
          string(APPEND text " ${key} [==[${item}]==]")
          set(key "")
        endif()
      endforeach()
      string(APPEND text ")\n")
    endforeach()
  endforeach()
  file(WRITE ${out} "${text}")
endfunction()
