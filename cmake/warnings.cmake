# Warnings for our own targets only; third-party sources get their own flags.
function(tovana_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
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
