# Build helpers shared by every subsystem.
#
#   vexa_component(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
#       Compiles the sources once (object library NAME_obj) and makes from them the
#       shared library NAME (the deliverable, exporting only VEXA_API symbols) and
#       the static library NAME_static (for tests that reach internals).
#
#   vexa_checks(PREFIX [LIBS ...] [CARD_LIBS ...] [FUZZ_LIBS ...] [INCLUDES ...]
#               [DEFINES ...] [DEPENDS ...] [THREAD_TESTS name ...])
#       Declares a subsystem's tests, fuzz targets and benchmarks. Files are picked
#       up by name, with one rule in every subsystem:
#
#         tests/support/*.cpp      -> PREFIX_test_support, a static library built
#                                     once and linked by every test program (the
#                                     headers of platform/tests/support, shared by
#                                     every subsystem, are on every test's path)
#         tests/test_<n>.cpp       -> test program PREFIX_test_<n>, label "unit":
#                                     needs nothing but the build; runs under the
#                                     sanitizers too
#         tests/card/test_<n>.cpp  -> test program PREFIX_card_<n>, label "card":
#                                     starts its own private pcscd with virtual
#                                     readers and cards
#         fuzz/fuzz_<n>.cpp        -> libFuzzer target PREFIX_fuzz_<n> (only with
#                                     VEXA_FUZZ), seeds in fuzz/corpus/PREFIX_fuzz_<n>/
#         bench/bench_<n>.cpp      -> benchmark program PREFIX_bench_<n>, run by
#                                     scripts/test.sh after the tests
#
#       LIBS link every program; CARD_LIBS are added for card tests and benchmarks
#       (the test bed); FUZZ_LIBS replace LIBS for fuzz targets when given.
#       INCLUDES and DEFINES apply to tests and benchmarks (tests/ and
#       tests/support/ are always on the include path). DEPENDS names targets the
#       tests run (programs, libraries loaded at run time), built before them.
#       THREAD_TESTS names the test programs (<n>, unit or card) that run threads:
#       their label gets "-threads" ("unit-threads", "card-threads"), and the
#       thread-sanitizer pass runs ctest -L threads.
#
#   Aggregate targets, so that each pass of scripts/test.sh builds only what it
#   runs: unit_tests, card_tests, thread_tests, fuzzers, benchmarks.

option(VEXA_WERROR "Treat compiler warnings as errors" OFF)
option(VEXA_TSAN "Build with the thread sanitizer" OFF)

set(VEXA_WARNINGS -Wall -Wextra)
if(VEXA_WERROR)
  list(APPEND VEXA_WARNINGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${VEXA_WARNINGS}>" "$<$<COMPILE_LANGUAGE:C>:${VEXA_WARNINGS}>")
# GNU unique symbols (inline statics of templates such as std::to_string) would keep
# a shared library mapped after dlclose, so its stop hook would never run on unload.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>")
endif()
# clang checks the lock annotations (vexa/platform/thread_annotations.h).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>")
endif()

if(VEXA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VEXA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VEXA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VEXA_FUZZ needs clang (CXX=clang++ CC=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

foreach(t unit_tests card_tests thread_tests fuzzers benchmarks)
  if(NOT TARGET ${t})
    add_custom_target(${t})
  endif()
endforeach()
set_property(GLOBAL PROPERTY VEXA_BENCH_LIST "")

# The test framework's headers are compiled once, as a precompiled header that
# every test program reuses. The header is made by a program of its own so that
# it is compiled as the test programs are (position-independent executable code).
if(VEXA_TESTS AND NOT TARGET vexa_gtest_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/vexa_gtest_pch.cpp "int main() { return 0; }\n")
  add_executable(vexa_gtest_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/vexa_gtest_pch.cpp)
  target_link_libraries(vexa_gtest_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(vexa_gtest_pch PRIVATE -pthread)
  target_precompile_headers(vexa_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

# The test support every subsystem's tests share (a temporary folder that always
# cleans up, an allocation-failure switch): headers in platform/tests/support.
if(VEXA_TESTS AND NOT TARGET vexa_test_support)
  add_library(vexa_test_support INTERFACE)
  target_include_directories(vexa_test_support INTERFACE ${PROJECT_SOURCE_DIR}/platform/tests/support)
endif()

# Gives a deliverable (shared library or program) its version note
# (cmake/version_note.cpp), which the PIN manager reads from the installed file.
set(VEXA_VERSION_NOTE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/version_note.cpp)
function(vexa_version_note target)
  target_sources(${target} PRIVATE ${VEXA_VERSION_NOTE_SOURCE})
endfunction()

function(vexa_component name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name}_obj OBJECT ${A_SOURCES})
  target_include_directories(${name}_obj PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}_obj PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  target_compile_definitions(${name}_obj PRIVATE VEXA_BUILDING_LIBRARY)
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  target_link_libraries(${name} PUBLIC ${name}_obj)
  vexa_version_note(${name})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  # Every symbol of a library must resolve at link time; clang's sanitizer
  # runtimes are linked into the executable only, so the check is off there.
  if(NOT (VEXA_FUZZ OR ((VEXA_SANITIZE OR VEXA_TSAN) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_link_libraries(${name}_static PUBLIC ${name}_obj)
endfunction()

# One test program: a GoogleTest executable whose cases become CTest tests.
function(vexa_test_program target source label)
  cmake_parse_arguments(A "" "" "LIBS;INCLUDES;DEFINES;DEPENDS;SUPPORT;THREADS" ${ARGN})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${A_SUPPORT} ${A_LIBS} vexa_test_support
    GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${A_INCLUDES})
  target_compile_definitions(${target} PRIVATE ${A_DEFINES})
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM vexa_gtest_pch)
  # g++ 12 forgets that a precompiled header's libstdc++ code is a system
  # header, and then reports its known false array-bounds and string-operation
  # findings in std::string code inlined into the tests. The libraries keep
  # these warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  if(A_DEPENDS)
    add_dependencies(${target} ${A_DEPENDS})
  endif()
  # One label per test (the discovery script cannot carry a list): "unit" or
  # "card", with "-threads" added for the tests that run threads. ctest -L takes
  # a regular expression, so -L unit selects both unit labels and -L threads
  # every threaded test.
  set(labels ${label})
  if(A_THREADS)
    set(labels ${label}-threads)
    add_dependencies(thread_tests ${target})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(${label}_tests ${target})
endfunction()

function(vexa_checks prefix)
  cmake_parse_arguments(A "" "" "LIBS;CARD_LIBS;FUZZ_LIBS;INCLUDES;DEFINES;DEPENDS;THREAD_TESTS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(includes ${dir}/tests ${dir}/tests/support ${A_INCLUDES})

  if(VEXA_TESTS)
    set(support "")
    file(GLOB support_sources CONFIGURE_DEPENDS ${dir}/tests/support/*.cpp)
    if(support_sources)
      set(support ${prefix}_test_support)
      add_library(${support} STATIC ${support_sources})
      target_include_directories(${support} PUBLIC ${includes})
      target_compile_definitions(${support} PUBLIC ${A_DEFINES})
      target_link_libraries(${support} PUBLIC ${A_LIBS} vexa_test_support GTest::gtest GTest::gmock)
    endif()
    foreach(kind unit card)
      if(kind STREQUAL "unit")
        file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/test_*.cpp)
        set(libs ${A_LIBS})
        set(infix test)
      else()
        file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/card/test_*.cpp)
        set(libs ${A_LIBS} ${A_CARD_LIBS})
        set(infix card)
      endif()
      foreach(t ${tests})
        get_filename_component(n ${t} NAME_WE)
        string(REGEX REPLACE "^test_" "" n ${n})
        set(threads "")
        if(n IN_LIST A_THREAD_TESTS)
          set(threads THREADS ON)
        endif()
        vexa_test_program(${prefix}_${infix}_${n} ${t} ${kind}
          SUPPORT ${support} LIBS ${libs} INCLUDES ${includes} DEFINES ${A_DEFINES}
          DEPENDS ${A_DEPENDS} ${threads})
      endforeach()
    endforeach()
  endif()

  if(VEXA_FUZZ)
    set(fuzz_libs ${A_LIBS})
    if(A_FUZZ_LIBS)
      set(fuzz_libs ${A_FUZZ_LIBS})
    endif()
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/fuzz_*.cpp)
    foreach(f ${fuzzers})
      get_filename_component(n ${f} NAME_WE)
      string(REGEX REPLACE "^fuzz_" "" n ${n})
      set(target ${prefix}_fuzz_${n})
      add_executable(${target} ${f})
      target_link_libraries(${target} PRIVATE ${fuzz_libs})
      target_include_directories(${target} PRIVATE ${A_INCLUDES})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzzers ${target})
      set(corpus ${dir}/fuzz/corpus/${target})
      set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
      set(dirs ${work})
      if(EXISTS ${corpus})
        list(APPEND dirs ${corpus})
      endif()
      add_test(NAME fuzz.${target}
        COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${VEXA_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1 \"$@\""
                $<TARGET_FILE:${target}> ${dirs})
      set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 600)
    endforeach()
  endif()

  if(VEXA_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/bench_*.cpp)
    foreach(b ${benches})
      get_filename_component(n ${b} NAME_WE)
      string(REGEX REPLACE "^bench_" "" n ${n})
      set(target ${prefix}_bench_${n})
      add_executable(${target} ${b})
      target_link_libraries(${target} PRIVATE ${A_LIBS} ${A_CARD_LIBS})
      target_include_directories(${target} PRIVATE ${A_INCLUDES})
      target_compile_definitions(${target} PRIVATE ${A_DEFINES})
      if(A_DEPENDS)
        add_dependencies(${target} ${A_DEPENDS})
      endif()
      add_dependencies(benchmarks ${target})
      set_property(GLOBAL APPEND PROPERTY VEXA_BENCH_LIST $<TARGET_FILE:${target}>)
    endforeach()
  endif()
endfunction()
