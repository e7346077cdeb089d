# Build conventions shared by every library, test, benchmark and fuzz target.

# Asio and Beast are compiled once (in rt and the service library), not in every file that includes them.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED)
# Each worker thread keeps this many freed coroutine frames, handlers and posted functions of each
# kind for reuse. Asio's default of two is used up by one request: a proxied request's frames
# come in more sizes than that, and every miss is a free and a malloc, often of memory freed on
# another thread. Every file must see the same value (it sizes a class that Asio shares).
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

set(TARNWICK_WARNINGS -Wall -Wextra -Werror)

# Line tables only (-g1) unless asked for more: backtraces and sanitizer reports keep their file and
# line, and the build takes about half the compile time of full debug information.
option(TARNWICK_FULL_DEBUG_INFO "Full debug information (-g) instead of line tables (-g1)" OFF)
if(NOT TARNWICK_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()

# Test code is compiled at -Og, the libraries it tests as they ship: their run time is spent in the
# libraries, and -Og compiles the heavy sanitized test files in about 60% of the time of -O1, which
# is what keeps a cold run of the suite on two cores well inside CI's time.
set(TARNWICK_TEST_OPTIMIZATION -Og)

if(TARNWICK_SANITIZE)
  # -O1 is what the sanitizers are meant to run at, and it compiles in two thirds of the time of
  # -O2. UBSan's vptr check alone costs a third of a sanitized compile (it instruments every
  # member access of a polymorphic type); it is left out.
  add_compile_options(-O1 -fsanitize=${TARNWICK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(TARNWICK_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${TARNWICK_SANITIZE})
  if(TARNWICK_SANITIZE MATCHES "thread")
    # GCC warns that ThreadSanitizer does not model atomic_thread_fence, which Asio uses.
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(TARNWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARNWICK_FUZZ needs clang++-16 (CXX=clang++-16)")
  endif()
  # libstdc++ 12 hides <expected> from clang unless it believes concepts are complete.
  add_compile_definitions(__cpp_concepts=202002L)
  add_compile_options(-Wno-macro-redefined -Wno-builtin-macro-redefined
                      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The locking annotations (brindle/sync/annotated.h) are checked here, as errors.
  set(TARNWICK_WARNINGS -Wall -Wextra -Wthread-safety -Werror=thread-safety)
endif()

# Libraries and test binaries compile their .cpp files in batches, one translation unit per batch:
# the headers every file includes (Asio, Beast, GoogleTest, the standard library) are parsed and
# their templates instantiated once per batch instead of once per file, which takes a cold build
# down to about a third of its compile work.
# The files of one target therefore share one scope: names at namespace level, unnamed namespaces
# included, must not collide within a target. OFF builds file by file (quicker to rebuild one file).
option(TARNWICK_UNITY_BUILD "Compile each target's files in batches" ON)

# tarnwick_batches(<out-var> <target> <include root> <sources>...)
# The batch files that stand for the sources, eight to a batch. A batch includes its files by their
# path below the include root, so that its text is the same in every clone and the compiler cache
# shared by the clones serves them all (an absolute path would make each clone's batches new).
function(tarnwick_batches out target root)
  if(NOT TARNWICK_UNITY_BUILD)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(batches "")
  set(text "")
  set(count 0)
  list(LENGTH ARGN left)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${root} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR left "${left} - 1")
    if(count EQUAL 8 OR left EQUAL 0)
      list(LENGTH batches n)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${n}.cpp)
      # Written only when its text changes, so that a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
      list(APPEND batches ${batch})
      set(text "")
      set(count 0)
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

function(tarnwick_batch_options target)
  if(TARNWICK_UNITY_BUILD)
    # A type of an unnamed namespace used by a coroutine frame is reported as if it came from a
    # header once its file is included by a batch; it does not.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# tarnwick_library(<name> [DEPS <targets>...] [EXCLUDE <regex>...] [SEPARATE <regex>...]
#                  [PCH <headers>...])
# One static library per folder: every .cpp below the current folder except tests and the
# regexes given in EXCLUDE; those matching SEPARATE are compiled on their own, outside the
# batches. The include root is src/.
function(tarnwick_library name)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE;SEPARATE;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(re IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${re}")
  endforeach()
  set(alone "")
  foreach(re IN LISTS A_SEPARATE)
    set(matched ${srcs})
    list(FILTER matched INCLUDE REGEX "${re}")
    list(FILTER srcs EXCLUDE REGEX "${re}")
    list(APPEND alone ${matched})
  endforeach()
  tarnwick_batches(srcs ${name} ${PROJECT_SOURCE_DIR}/src ${srcs})
  add_library(${name} STATIC ${srcs} ${alone})
  tarnwick_batch_options(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TARNWICK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${A_PCH})
  endif()
endfunction()

# tarnwick_tests(<library> [DEPS <targets>...] [PCH <headers>...])
# One test binary per library, made of every *_test.cpp below the current folder, with the tests'
# shared helpers (testkit).
function(tarnwick_tests lib)
  if(NOT TARNWICK_TESTS OR TARNWICK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  tarnwick_batches(srcs ${lib}_test ${PROJECT_SOURCE_DIR}/src ${srcs})
  add_executable(${lib}_test ${srcs})
  tarnwick_batch_options(${lib}_test)
  target_compile_options(${lib}_test PRIVATE ${TARNWICK_WARNINGS} ${TARNWICK_TEST_OPTIMIZATION})
  target_link_libraries(${lib}_test PRIVATE ${lib} testkit ${A_DEPS} GTest::gtest_main GTest::gmock)
  if(A_PCH)
    target_precompile_headers(${lib}_test PRIVATE ${A_PCH})
  endif()
  gtest_discover_tests(${lib}_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
endfunction()

# tarnwick_benchmark(<name> SOURCES <files>... [DEPS <targets>...])
function(tarnwick_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNWICK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# tarnwick_fuzzer(<name> SOURCES <files>... DEPS <targets>...)
# A libFuzzer target; its seed corpus lives beside it in corpus/<name>/. Without TARNWICK_FUZZ (in
# a tree with tests) the same sources make <name>_replay, which runs the target over its seed
# corpus under CTest (test FuzzCorpus.<name>): every target keeps compiling and passing over its
# seeds in every build, with or without clang.
function(tarnwick_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(TARNWICK_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(TARNWICK_TESTS)
    set(name ${name}_replay)
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME FuzzCorpus.${ARGV0}
             COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${ARGV0})
  else()
    return()
  endif()
  target_compile_options(${name} PRIVATE ${TARNWICK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
