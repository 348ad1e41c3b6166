# Shared build settings and helpers for every library of the tree.

option(QB_WERROR "Treat warnings as errors" OFF)
set(QB_SANITIZE "" CACHE STRING "Sanitizers: address (ASan+UBSan) or thread (TSan)")
option(QB_FUZZ "Build libFuzzer targets (clang only)" OFF)

add_library(qb_options INTERFACE)
target_include_directories(qb_options INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_options(qb_options INTERFACE -Wall -Wextra)
if(QB_WERROR)
  target_compile_options(qb_options INTERFACE -Werror)
endif()

if(QB_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QB_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QB_SANITIZE must be empty, address or thread")
endif()

find_package(Threads REQUIRED)

# qb_library(name SOURCES ... DEPS ...): a static library of the tree. Without SOURCES it is a
# header-only interface library.
function(qb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC qb_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qb_options ${ARG_DEPS})
  endif()
endfunction()

# qb_test(name SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary whose cases become CTest
# tests at test time. Label "db" marks tests that need the MariaDB server the test command starts.
function(qb_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qb_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}"
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
