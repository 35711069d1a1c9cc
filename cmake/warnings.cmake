# Warnings for our own targets only; third-party sources get their own flags.
function(tovana_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# The shared headers dominate the compile time: a library's sources compile in combined units (their
# file-local names are kept apart), and the test programs, whose files reuse file-local names freely,
# share precompiled headers instead.
function(tovana_unity target)
  if(TOVANA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A class of one source using that source's file-local types is fine; combined, GCC warns of it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Test programs are compiled with less optimisation than what they test: most of their time is
# spent in the libraries and programs, which keep the build's own flags.
if(TOVANA_SANITIZE OR TOVANA_FUZZ)
  set(tovana_test_optimization_default -O0)
else()
  set(tovana_test_optimization_default -O1)
endif()
set(TOVANA_TEST_OPTIMIZATION "${tovana_test_optimization_default}" CACHE STRING
  "Optimisation flag of the test programs (not of the libraries and programs they test)")

function(tovana_test_program target)
  target_compile_options(${target} PRIVATE ${TOVANA_TEST_OPTIMIZATION})
endfunction()

function(tovana_test_headers target)
  tovana_test_program(${target})
  if(TOVANA_UNITY)
    target_precompile_headers(${target} PRIVATE
      <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory>
      <optional> <string> <thread> <vector>)
  endif()
endfunction()

# The sanitizer suites and the fuzz targets share one instrumented build: with TOVANA_FUZZ the
# service's libraries, which the fuzz targets are made of, are also instrumented for coverage (not
# the tests nor the desktop program, which no fuzz target holds), and only the fuzz targets link
# the fuzzer's own main.
if(TOVANA_SANITIZE OR TOVANA_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(tovana_fuzz_coverage target)
  if(TOVANA_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
