# The manifest, the embedded pages, the window and the program tovana-desktop.
# The pages' build is embedded, so these targets need the pages (scripts/build builds them first).
# Adding the pages project to the tree configures again.
file(GLOB tovana_pages_project CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/pages/package.json")
set(TOVANA_PAGES_DIST "${CMAKE_SOURCE_DIR}/pages/dist" CACHE PATH "The pages' build output that is embedded")
if(NOT tovana_pages_project AND NOT EXISTS "${TOVANA_PAGES_DIST}/index.html")
  message(STATUS "No pages in this tree: the desktop program is not built")
  return()
endif()

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

# Build-time asset embedder. A host tool: never instrumented, so a sanitizer build's leak checker
# does not fail the build on the image library's caches.
add_executable(tovana_embed_assets tools/embed_assets.cpp)
target_link_libraries(tovana_embed_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::GDKPIXBUF OpenSSL::Crypto)
target_compile_options(tovana_embed_assets PRIVATE -fno-sanitize=all)
target_link_options(tovana_embed_assets PRIVATE -fno-sanitize=all)
tovana_warnings(tovana_embed_assets)

set(tovana_embedder tovana_embed_assets)
set(tovana_pages_dist_for_tests "${TOVANA_PAGES_DIST}")
include("${CMAKE_CURRENT_SOURCE_DIR}/pages.cmake")

# The self-updater: the update document, signatures and package (portable), its page commands,
# and HTTPS on libcurl with the replacement of the programs (Linux).
add_library(tovana_shell_updater STATIC
  src/core/updater.cpp
  src/core/updater_plugin.cpp
  src/core/update_steps.cpp
  src/platform/curl_update_fetcher.cpp
  src/platform/linux/update_client.cpp)
target_link_libraries(tovana_shell_updater PUBLIC tovana_shell_bridge CURL::libcurl)
tovana_warnings(tovana_shell_updater)

add_library(tovana_shell_gtk STATIC
  src/platform/linux/gtk_web_window.cpp
  src/platform/linux/gtk_script_dialog.cpp
  src/platform/linux/gtk_message_box.cpp
  src/platform/linux/gtk_dialogs.cpp
  src/platform/linux/gio_opener.cpp
  src/platform/linux/posix_process.cpp)
target_include_directories(tovana_shell_gtk PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_link_libraries(tovana_shell_gtk PUBLIC tovana_shell_core PkgConfig::GTK3 PkgConfig::WEBKITGTK)
tovana_warnings(tovana_shell_gtk)

# The program, beside the service program it starts. The automation build adds the test hooks
# (tests/desktop/test_hooks.h) and is never installed.
foreach(variant tovana-desktop tovana-desktop-automation)
  add_executable(${variant} src/main.cpp)
  target_link_libraries(${variant} PRIVATE tovana_shell_bridge tovana_shell_updater tovana_shell_gtk tovana_shell_gio)
  set_target_properties(${variant} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TOVANA_PROGRAM_DIR}")
  add_dependencies(${variant} tovana-local-service)
  tovana_warnings(${variant})
endforeach()
target_compile_definitions(tovana-desktop-automation PRIVATE TOVANA_TEST_HOOKS=1)
target_include_directories(tovana-desktop-automation PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop")


add_executable(shell_updater_tests tests/desktop/updater_test.cpp)
target_link_libraries(shell_updater_tests PRIVATE tovana_shell_updater tovana_test_support GTest::gtest_main OpenSSL::SSL)
tovana_warnings(shell_updater_tests)
tovana_test_headers(shell_updater_tests)
gtest_discover_tests(shell_updater_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The program in a real window under Xvfb, one display server per case (window_test.py). Under
# the sanitizers the leak checker is told to leave the system libraries' process-long caches alone
# (tests/desktop/lsan-system-libraries.supp); everything of ours is checked.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(tovana_close_window tests/desktop/close_window.c)
target_link_libraries(tovana_close_window PRIVATE PkgConfig::X11)
foreach(case window setup bridge dialogs script_dialogs screen_reader tab_cycle policy origins save save_memory documents
    engine_files hostile_page close close_dialogs long_dialogs process_restart no_display)
  add_test(NAME desktop_window.${case}
    COMMAND python3 "${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/window_test.py"
      --program "$<TARGET_FILE:tovana-desktop-automation>"
      --close-window "$<TARGET_FILE:tovana_close_window>"
      --shots "${CMAKE_BINARY_DIR}/desktop-screenshots" ${case})
  set_tests_properties(desktop_window.${case} PROPERTIES TIMEOUT 400)
endforeach()
# A clerk's day by keyboard alone, focus shown after every action (keyboard_walk_test.py).
add_test(NAME desktop_window.keyboard_walk
  COMMAND python3 "${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/keyboard_walk_test.py"
    --program "$<TARGET_FILE:tovana-desktop-automation>" --shots "${CMAKE_BINARY_DIR}/desktop-screenshots")
set_tests_properties(desktop_window.keyboard_walk PROPERTIES TIMEOUT 600)
# The shell's peak during a 25 MiB save says nothing under the sanitizers, whose shadow memory and
# quarantine are the peak there, and the instrumented save takes longer than the case allows.
if(TOVANA_SANITIZE)
  set_tests_properties(desktop_window.save_memory PROPERTIES DISABLED TRUE)
endif()

# An update made by scripts/release installed, then the program started again: the new programs
# run; an install cut off at each step, or a new service that cannot start, still ends in a
# matching pair (update_restart_test.py).
foreach(case restart interrupted rollback locked)
  add_test(NAME desktop_window.update_${case}
    COMMAND python3 "${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/update_restart_test.py"
      --program "$<TARGET_FILE:tovana-desktop-automation>" --shots "${CMAKE_BINARY_DIR}/desktop-screenshots" ${case})
  set_tests_properties(desktop_window.update_${case} PROPERTIES TIMEOUT 600)
  if(TOVANA_SANITIZE)
    set_tests_properties(desktop_window.update_${case} PROPERTIES DISABLED TRUE)
  endif()
endforeach()

# The window's processes under a local attacker: no core, no inspector (hardening_test.py).
foreach(case cores inspector)
  add_test(NAME desktop_window.hardening_${case}
    COMMAND python3 "${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/hardening_test.py"
      --program "$<TARGET_FILE:tovana-desktop-automation>" ${case})
  set_tests_properties(desktop_window.hardening_${case} PROPERTIES TIMEOUT 400)
endforeach()
