# kestrelle_library(<area> [DEPS targets...])
# Builds every .cpp under the calling folder into the static library
# kestrelle_<area> and adds it to kestrelle_core. Headers are included
# relative to src/ ("ktlpgp/crypto/key.h").
function(kestrelle_library area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_target kestrelle_${area})
  if(_sources)
    add_library(${_target} STATIC ${_sources})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${_target} PRIVATE -Wall -Wextra)
    target_link_libraries(${_target} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTRELLE_AREAS ${_target})
endfunction()

# kestrelle_test(<name> [LIBS targets...] [SOURCES files...])
# One test executable per area (every .cpp under the calling folder unless
# SOURCES is given), registered with CTest as one test: peers that a binary
# starts are started once for the whole binary.
function(kestrelle_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(_sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT _sources)
    message(STATUS "test ${name}: no sources yet")
    return()
  endif()
  set(_target test_${name})
  add_executable(${_target} ${_sources})
  set_target_properties(${_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${_target} PRIVATE -Wall -Wextra)
  target_include_directories(${_target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${_target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${_target} PRIVATE
    KESTRELLE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTRELLE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KESTRELLE_STAGE_DIR="${KESTRELLE_STAGE_DIR}")
  add_test(NAME ${name} COMMAND ${_target} --gtest_brief=1)
  kestrelle_test_setup(${name} TIMEOUT ${ARG_TIMEOUT})
endfunction()
