# Common settings shared by every target, and helpers that declare a subsystem library, a test
# executable and a benchmark in one line each.

add_library(qm_common INTERFACE)
target_compile_features(qm_common INTERFACE cxx_std_20)
target_compile_options(qm_common INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Winvalid-pch)
target_compile_definitions(qm_common INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_KEYWORDS QM_VERSION="${PROJECT_VERSION}")
set(QM_SANITIZER_ENV)
if(QM_SANITIZE)
  target_compile_options(qm_common INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(qm_common INTERFACE -fsanitize=address,undefined)
  # What every test runs with; it reaches the processes the tests start as well (the engine, the
  # mounter, the program). An undefined-behaviour report ends the process that printed it, so the test
  # fails: it is printed and the run goes on otherwise. Its checks stay recoverable (no
  # -fno-sanitize-recover) because only a recoverable check can be suppressed, and the suppressions name
  # reports inside Qt's own headers.
  set(QM_SANITIZER_ENV
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-suppressions.txt"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/ubsan-suppressions.txt")
endif()

# One precompiled header of Qt, QCoro and the standard library, built once and reused by every
# target. All targets see the same compile definitions (the Qt module macros are set here for all),
# so the header stays valid everywhere.
add_library(qm_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
target_link_libraries(qm_pch PUBLIC qm_common
  Qt6::Core Qt6::Network Qt6::WebSockets Qt6::Concurrent QCoro6::Core QCoro6::Network)
target_compile_definitions(qm_pch PUBLIC QT_GUI_LIB QT_WIDGETS_LIB QT_TESTLIB_LIB)
target_precompile_headers(qm_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pch.h)

function(_qm_use_pch target)
  target_precompile_headers(${target} REUSE_FROM qm_pch)
  target_link_libraries(${target} PRIVATE qm_common)
  target_compile_definitions(${target} PRIVATE QT_GUI_LIB QT_WIDGETS_LIB QT_TESTLIB_LIB)
endfunction()

# qm_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(qm_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC qm_common ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  _qm_use_pch(${name})
endfunction()

# An X server of its own for a test program that shows windows: programs sharing one server see each
# other's windows map over theirs, and the enter and leave events that follow moved their pointer state
# while they ran. xvfb-run -a takes the first free display number, so two starting at once could take
# the same one: every program launched this way holds the lock QM_OWN_DISPLAY_LOCK, and the launcher
# returns once its server has ended, so the next one never meets a server still going away.
find_program(QM_XVFB_RUN xvfb-run)
find_program(QM_BASH bash)
set(QM_OWN_DISPLAY)
if(QM_XVFB_RUN AND QM_BASH)
  set(QM_OWN_DISPLAY ${QM_BASH} ${PROJECT_SOURCE_DIR}/cmake/own-display.sh)
endif()
set(QM_OWN_DISPLAY_LOCK own_x_server)

# The ctest entry <name> runs the test program <program> with the environment every test program has and
# `extra`, within `timeout` seconds (four times that under the sanitizers).
function(_qm_add_test name program timeout extra)
  add_test(NAME ${name} COMMAND ${ARGN} $<TARGET_FILE:${program}>)
  set(env "QT_QPA_PLATFORM=offscreen;QM_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
  if(QM_SANITIZE)
    list(APPEND env ${QM_SANITIZER_ENV})
    # The same work takes several times as long under the sanitizers (see kSlowBuild in the tests).
    math(EXPR timeout "${timeout} * 4")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env};${extra}" TIMEOUT ${timeout})
endfunction()

# The entries <entry>_1 … <entry>_<shards> of <program>'s tests that pass `filter` (all when empty), the
# tests dealt out among them, or the one entry <entry> when `shards` is empty.
function(_qm_add_shards entry program timeout shards filter extra)
  if(filter)
    set(extra "GTEST_FILTER=${filter};${extra}")
  endif()
  if(NOT shards)
    _qm_add_test(${entry} ${program} ${timeout} "${extra}" ${ARGN})
    return()
  endif()
  foreach(shard RANGE 1 ${shards})
    math(EXPR index "${shard} - 1")
    _qm_add_test(${entry}_${shard} ${program} ${timeout}
      "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};${extra}" ${ARGN})
  endforeach()
endfunction()

# qm_test(<name> SOURCES ... LIBS ... [ENVIRONMENT ...] [LAUNCHER ...] [TIMEOUT <s>]
#         [SHARDS <n>] [PARTS <part> <gtest filter> ... | APART <entry> <gtest filter> ...])
# One GoogleTest executable per subsystem, run by ctest with the shared offscreen test main. A long
# program is run as several ctest entries, each with the whole time-out (600 s unless given), which
# ctest -j runs side by side: SHARDS deals its tests out among n entries <name>_1 … <name>_n
# (GoogleTest's sharding); PARTS runs the tests of each filter as the entry <name>_<part>, and with SHARDS
# deals each part's tests out among <name>_<part>_1 … <name>_<part>_n (tests that share a costly fixture,
# a film, stay in one part, and a part that grows spreads over its shards); APART gives the tests of each
# filter the entry <entry>, and the program's own entry <name> runs the rest, so a long table has an
# entry's time limit to itself on a busy runner.
function(qm_test name)
  # LAUNCHER: what the test program runs under (a display server of its own, say).
  cmake_parse_arguments(A "" "TIMEOUT;SHARDS" "SOURCES;LIBS;ENVIRONMENT;LAUNCHER;PARTS;APART" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # Exported symbols name the frames of the stall watch's stack samples.
  set_target_properties(${name} PROPERTIES AUTOMOC ON ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE qm_test_support ${A_LIBS})
  _qm_use_pch(${name})
  set(timeout 600)
  if(A_TIMEOUT)
    set(timeout ${A_TIMEOUT})
  endif()
  if(A_PARTS)
    while(A_PARTS)
      list(POP_FRONT A_PARTS part filter)
      _qm_add_shards(${name}_${part} ${name} ${timeout} "${A_SHARDS}" "${filter}" "${A_ENVIRONMENT}" ${A_LAUNCHER})
    endwhile()
    return() # the parts are every test the program has
  endif()
  if(A_SHARDS)
    _qm_add_shards(${name} ${name} ${timeout} "${A_SHARDS}" "" "${A_ENVIRONMENT}" ${A_LAUNCHER})
    return()
  endif()
  set(apart)
  while(A_APART)
    list(POP_FRONT A_APART entry filter)
    _qm_add_test(${entry} ${name} ${timeout} "GTEST_FILTER=${filter};${A_ENVIRONMENT}" ${A_LAUNCHER})
    list(APPEND apart ${filter})
  endwhile()
  set(extra "${A_ENVIRONMENT}")
  if(apart)
    list(JOIN apart ":" apart)
    list(APPEND extra "GTEST_FILTER=-${apart}")
  endif()
  _qm_add_test(${name} ${name} ${timeout} "${extra}" ${A_LAUNCHER})
endfunction()

# qm_bench(<name> SOURCES ... LIBS ...): Google Benchmark executables, never part of the test run.
function(qm_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${A_LIBS})
  _qm_use_pch(${name})
endfunction()
