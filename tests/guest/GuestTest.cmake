# SPDX-License-Identifier: BSD-2-Clause
# add_guest_test(NAME <name> COMMAND <command> [<arg>...]
#                [BINARIES <path or generator expression>...]
#                [TIMEOUT <seconds>])
#
# Registers a CTest test that boots the QEMU guest with run-guest, copies the
# BINARIES into its /bin and runs COMMAND there. The guest kernel is cached
# once per machine, where tests/guest/cache-dir says when the test runs
# (TRACERS_GUEST_CACHE moves it). Tests carry the label "guest"
# (ctest -L guest / -LE guest).

set(GUEST_RUNNER "${CMAKE_CURRENT_LIST_DIR}/run-guest" CACHE INTERNAL "")
set(GUEST_TIMEOUT 240 CACHE STRING "Seconds a guest test may run before run-guest kills it")

function(add_guest_test)
  cmake_parse_arguments(PARSE_ARGV 0 GT "" "NAME;TIMEOUT" "COMMAND;BINARIES")
  if(NOT GT_NAME OR NOT GT_COMMAND OR GT_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_guest_test(NAME <name> COMMAND <cmd> [args...] [BINARIES ...] [TIMEOUT s])")
  endif()
  if(NOT GT_TIMEOUT)
    set(GT_TIMEOUT ${GUEST_TIMEOUT})
  endif()

  set(binary_args)
  foreach(binary IN LISTS GT_BINARIES)
    list(APPEND binary_args --binary ${binary})
  endforeach()

  add_test(NAME ${GT_NAME}
           COMMAND ${GUEST_RUNNER} --timeout ${GT_TIMEOUT} ${binary_args} -- ${GT_COMMAND})
  # CTest's own limit only catches a runner that hangs outside the guest:
  # it covers the kernel download and the wait for a free slot as well.
  math(EXPR ctest_timeout "${GT_TIMEOUT} + 120")
  # A guest keeps four host threads busy; telling CTest so keeps a parallel
  # run from starving the TCG vCPUs.
  set_tests_properties(${GT_NAME} PROPERTIES
                       TIMEOUT ${ctest_timeout} LABELS guest PROCESSORS 4)
endfunction()
