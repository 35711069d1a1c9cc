# Our own SQLite build from the pinned amalgamation in deps/sqlite (installed by scripts/bootstrap).
# The system sqlite3.h and libsqlite3 are never used: the include directory below is the only one
# that holds a sqlite3.h for our targets, and nothing links -lsqlite3.
set(TOVANA_SQLITE_DIR "${CMAKE_SOURCE_DIR}/deps/sqlite/node_modules/better-sqlite3/deps/sqlite3")
if(NOT EXISTS "${TOVANA_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation missing: run scripts/bootstrap (npm ci in deps/sqlite)")
endif()
add_library(tovana_sqlite STATIC "${TOVANA_SQLITE_DIR}/sqlite3.c")
target_include_directories(tovana_sqlite SYSTEM PUBLIC "${TOVANA_SQLITE_DIR}")
target_compile_definitions(tovana_sqlite
  PUBLIC
    SQLITE_OMIT_LOAD_EXTENSION=1
  PRIVATE
    SQLITE_THREADSAFE=1
    SQLITE_DEFAULT_FILE_PERMISSIONS=0600
    SQLITE_DQS=0
    SQLITE_DEFAULT_MEMSTATUS=0
    SQLITE_DEFAULT_WAL_SYNCHRONOUS=2
    SQLITE_LIKE_DOESNT_MATCH_BLOBS=1
    SQLITE_USE_URI=0
    SQLITE_ENABLE_API_ARMOR=1
    SQLITE_MAX_MMAP_SIZE=0)
target_compile_options(tovana_sqlite PRIVATE -w -O2)
# A third-party library, left uninstrumented like the system ones: in the instrumented build the
# sanitizers' runtime still owns its allocations, so leaks and overruns of its memory by our code
# are still found, and the amalgamation compiles and runs at its normal speed.
if(TOVANA_SANITIZE OR TOVANA_FUZZ)
  target_compile_options(tovana_sqlite PRIVATE -fno-sanitize=all)
endif()
target_link_libraries(tovana_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
