# Checked builds. KESTRELLE_SANITIZE names sanitizers ("address;undefined" or
# "thread") applied to every target of the tree, ours and the test stand-ins
# alike: an uninstrumented half would hide what the other half does. The
# third-party libraries stay as Debian ships them (uninstrumented); what they
# report is silenced by the suppression files beside this one, each with its
# reason.
#
# KESTRELLE_WERROR turns every warning of our code into an error (CI sets it);
# third-party headers come in as system headers, so their warnings do not
# count.
#
# KESTRELLE_TEST_TIME_SCALE multiplies the tests' hang bounds (the kit reads it
# from the environment, ctest's time-outs from here): a checked build runs
# several times slower and must not fail on speed.
set(KESTRELLE_SANITIZE "" CACHE STRING "Sanitizers for every target: address;undefined, or thread (empty: none)")
option(KESTRELLE_WERROR "Treat warnings in our code as errors" OFF)
set(KESTRELLE_TEST_TIME_SCALE "" CACHE STRING "Factor for the tests' hang bounds (empty: 1, or 4 with sanitizers)")

if(KESTRELLE_WERROR)
  add_compile_options(-Werror)
endif()

set(KESTRELLE_TEST_ENVIRONMENT "")
if(KESTRELLE_SANITIZE)
  foreach(_s IN LISTS KESTRELLE_SANITIZE)
    if(NOT _s MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "KESTRELLE_SANITIZE: unknown sanitizer '${_s}' (address, undefined, thread, leak)")
    endif()
  endforeach()
  if("thread" IN_LIST KESTRELLE_SANITIZE AND "address" IN_LIST KESTRELLE_SANITIZE)
    message(FATAL_ERROR "KESTRELLE_SANITIZE: thread and address cannot share a tree")
  endif()
  list(JOIN KESTRELLE_SANITIZE "," _sanitizers)
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_sanitizers})
  if(NOT "thread" IN_LIST KESTRELLE_SANITIZE)
    # The first finding ends the run with a failure instead of a line in a
    # log nobody reads.
    add_compile_options(-fno-sanitize-recover=all)
    add_link_options(-fno-sanitize-recover=all)
  endif()

  set(_supp ${PROJECT_SOURCE_DIR}/cmake/sanitize)
  list(APPEND KESTRELLE_TEST_ENVIRONMENT
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1"
    "LSAN_OPTIONS=suppressions=${_supp}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=${_supp}/ubsan.supp"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${_supp}/tsan.supp")
  if(NOT KESTRELLE_TEST_TIME_SCALE)
    set(KESTRELLE_TEST_TIME_SCALE 4)
  endif()
endif()
if(NOT KESTRELLE_TEST_TIME_SCALE)
  set(KESTRELLE_TEST_TIME_SCALE 1)
endif()
if(NOT KESTRELLE_TEST_TIME_SCALE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "KESTRELLE_TEST_TIME_SCALE: a whole number from 1 up, not '${KESTRELLE_TEST_TIME_SCALE}'")
endif()
if(NOT KESTRELLE_TEST_TIME_SCALE EQUAL 1)
  list(APPEND KESTRELLE_TEST_ENVIRONMENT "KESTRELLE_TEST_TIME_SCALE=${KESTRELLE_TEST_TIME_SCALE}")
endif()

# kestrelle_test_setup(<test> [TIMEOUT seconds])
# What every ctest entry of the tree gets: its time-out (default 600 s) times
# the scale, and the sanitizers' run-time options.
function(kestrelle_test_setup name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  math(EXPR _timeout "${ARG_TIMEOUT} * ${KESTRELLE_TEST_TIME_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${_timeout})
  if(KESTRELLE_TEST_ENVIRONMENT)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${KESTRELLE_TEST_ENVIRONMENT})
  endif()
endfunction()
