# Shared build settings and helpers for every library of the tree.

option(QB_WERROR "Treat warnings as errors" OFF)
set(QB_SANITIZE "" CACHE STRING "Sanitizers: address (ASan+UBSan) or thread (TSan)")
option(QB_FUZZ "Build libFuzzer targets (clang only)" OFF)
option(QB_BENCH "Build the benchmarks" ON)

add_library(qb_options INTERFACE)
target_include_directories(qb_options INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_options(qb_options INTERFACE -Wall -Wextra -Wshadow)
if(QB_WERROR)
  target_compile_options(qb_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 at -O3 warns of overlapping copies inside std::string's own operator+ and replace,
  # which cannot overlap (GCC bug 105329).
  target_compile_options(qb_options INTERFACE -Wno-restrict)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers <expected> only when __cpp_concepts >= 202002L; clang 16 implements
  # what it needs but still reports 201907L. Undefined first, so that no redefinition is warned
  # of (clang-tidy reports that warning whatever the flags say).
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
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
if(QB_FUZZ)
  # Every library the fuzz targets link gets the fuzzer's coverage hooks and ASan+UBSan.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)

# qb_sanitizer_false_positive(<warning> <files>...): g++ 12 reports false positives of
# -W<warning> in these files of the calling directory once sanitizers instrument them; the
# plain build still treats the warning as an error there.
function(qb_sanitizer_false_positive warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QB_SANITIZE STREQUAL "")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
  endif()
endfunction()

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
