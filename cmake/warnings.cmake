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

function(tovana_test_headers target)
  if(TOVANA_UNITY)
    target_precompile_headers(${target} PRIVATE
      <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory>
      <optional> <string> <thread> <vector>)
  endif()
endfunction()

# The sanitizer suites and the fuzz targets share one instrumented build: with TOVANA_FUZZ every
# library is also instrumented for coverage, and only the fuzz targets link the fuzzer's own main.
if(TOVANA_SANITIZE OR TOVANA_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TOVANA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
