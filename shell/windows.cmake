# The desktop program for Windows (cross-built with mingw-w64, every program static like the
# service's): the same portable core, the Win32 platform pieces, the window on WebView2, and the
# shell's test programs, which scripts/test-windows runs under Wine. The web view's SDK is the
# folder TOVANA_WEBVIEW2_SDK (scripts/webview2-sdk restores it); the asset embedder is a program
# of the build machine, TOVANA_EMBED_ASSETS (scripts/build-windows builds it).
set(TOVANA_WEBVIEW2_SDK "" CACHE PATH "The web view SDK's native folder (include/, x64/)")
set(TOVANA_EMBED_ASSETS "" CACHE FILEPATH "The build machine's asset embedder")
set(win "${CMAKE_CURRENT_SOURCE_DIR}/src/platform/windows")

add_library(tovana_shell_win STATIC
  src/platform/windows/win_launcher.cpp
  src/platform/windows/win_folders.cpp
  src/platform/windows/win_clock.cpp
  src/platform/windows/win_opener.cpp
  src/platform/windows/win_process.cpp
  src/platform/windows/win_dialogs.cpp
  src/platform/windows/main_thread.cpp)
target_link_libraries(tovana_shell_win PUBLIC tovana_shell_core ole32 shell32 uuid shlwapi comctl32 user32)
tovana_warnings(tovana_shell_win)

# The core's suites and the Windows pieces' own; the fake service in fake\ beside the program.
file(GLOB shell_test_srcs CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/tests/core_*_test.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/tests/platform_windows_*test.cpp")
add_executable(shell_tests ${shell_test_srcs} tests/test_main.cpp)
target_link_libraries(shell_tests PRIVATE tovana_shell_win GTest::gtest GTest::gmock)
target_compile_definitions(shell_tests PRIVATE TOVANA_SERVICE_DIR="")
tovana_warnings(shell_tests)
tovana_test_headers(shell_tests)
add_dependencies(shell_tests tovana_fake_service)

# The pages, embedded as on Linux.
file(GLOB tovana_pages_project CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/pages/package.json")
set(TOVANA_PAGES_DIST "${CMAKE_SOURCE_DIR}/pages/dist" CACHE PATH "The pages' build output that is embedded")
if(NOT EXISTS "${TOVANA_PAGES_DIST}/index.html" OR NOT TOVANA_EMBED_ASSETS)
  message(STATUS "No pages or no asset embedder: the Windows desktop program is not built")
  return()
endif()

set(tovana_embedder "${TOVANA_EMBED_ASSETS}")
# The test programs run under Wine, where the build machine's folders are under drive Z:.
set(tovana_pages_dist_for_tests "Z:${TOVANA_PAGES_DIST}")
include("${CMAKE_CURRENT_SOURCE_DIR}/pages.cmake")

# The updater: its portable half, HTTPS on libcurl and the installer run (update_client.cpp).
add_library(tovana_shell_updater STATIC
  src/core/updater.cpp
  src/core/updater_plugin.cpp
  src/core/update_steps.cpp
  src/platform/curl_update_fetcher.cpp
  src/platform/windows/update_client.cpp
  src/platform/windows/update_installer.cpp)
target_link_libraries(tovana_shell_updater PUBLIC CURL::libcurl OpenSSL::SSL tovana_shell_bridge ole32 shell32)
tovana_warnings(tovana_shell_updater)
# Each Win32 source parses the same system and JSON headers: combined units keep the Windows
# stage of scripts/test within its time on 2 cores.
foreach(t tovana_shell_core tovana_shell_win tovana_shell_bridge tovana_shell_updater)
  tovana_unity(${t})
endforeach()

set(TOVANA_ICON_FILE "${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico")
set(TOVANA_MANIFEST_FILE "${win}/resources/tovana-desktop.manifest")
configure_file("${win}/resources/tovana-desktop.rc.in" "${CMAKE_CURRENT_BINARY_DIR}/tovana-desktop.rc" @ONLY)

set(webview2_include "${TOVANA_WEBVIEW2_SDK}/include")
set(webview2_loader "${TOVANA_WEBVIEW2_SDK}/x64/WebView2Loader.dll")
if(TOVANA_WEBVIEW2_SDK AND EXISTS "${webview2_include}/WebView2.h" AND EXISTS "${webview2_loader}")
  set(tovana_webview2 ON)
else()
  set(tovana_webview2 OFF)
  message(WARNING "The WebView2 SDK was not found (TOVANA_WEBVIEW2_SDK='${TOVANA_WEBVIEW2_SDK}'): "
    "tovana-desktop.exe is built without its web window and only says so when started")
endif()

add_executable(tovana-desktop WIN32 "${win}/desktop_main.cpp" "${CMAKE_CURRENT_BINARY_DIR}/tovana-desktop.rc")
target_link_libraries(tovana-desktop PRIVATE tovana_shell_bridge tovana_shell_updater tovana_shell_win)
target_link_options(tovana-desktop PRIVATE -municode)
set_target_properties(tovana-desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TOVANA_PROGRAM_DIR}")
add_dependencies(tovana-desktop tovana-local-service)
tovana_warnings(tovana-desktop)
if(tovana_webview2)
  # The SDK's header is MIDL output with its own pragmas: a system header here.
  add_library(tovana_shell_webview2 STATIC "${win}/webview2_window.cpp")
  target_include_directories(tovana_shell_webview2 SYSTEM PUBLIC "${win}/sdk" "${webview2_include}")
  target_link_libraries(tovana_shell_webview2 PUBLIC tovana_shell_core nlohmann_json::nlohmann_json ole32 shlwapi)
  target_compile_definitions(tovana_shell_webview2 PUBLIC TOVANA_HAVE_WEBVIEW2=1)
  tovana_warnings(tovana_shell_webview2)
  target_link_libraries(tovana-desktop PRIVATE tovana_shell_webview2)
  # The loader ships beside the program, which loads it at run time.
  add_custom_command(TARGET tovana-desktop POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${webview2_loader}" "${TOVANA_PROGRAM_DIR}/WebView2Loader.dll"
    VERBATIM)

  # The window's wiring against fakes of our own: a loader DLL exporting the loader's entry point
  # whose environment, controller and web view implement the SDK's interfaces and record what the
  # window asks of them; the test program drives them through the DLL's test exports.
  add_library(tovana_fake_webview2 SHARED tests/windows/fake_webview2_loader.cpp)
  target_include_directories(tovana_fake_webview2 SYSTEM PRIVATE "${win}/sdk" "${webview2_include}")
  target_link_libraries(tovana_fake_webview2 PRIVATE ole32 shlwapi uuid)
  set_target_properties(tovana_fake_webview2 PROPERTIES
    OUTPUT_NAME WebView2Loader PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fake-webview")
  target_link_options(tovana_fake_webview2 PRIVATE -static)
  tovana_warnings(tovana_fake_webview2)
  add_executable(webview2_window_tests tests/windows/webview2_window_test.cpp)
  target_include_directories(webview2_window_tests SYSTEM PRIVATE "${win}/sdk" "${webview2_include}")
  target_link_libraries(webview2_window_tests PRIVATE tovana_shell_webview2 tovana_shell_bridge tovana_shell_win
    GTest::gtest GTest::gmock)
  set_target_properties(webview2_window_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fake-webview")
  tovana_warnings(webview2_window_tests)
  add_dependencies(webview2_window_tests tovana_fake_webview2)
endif()

# A small helper of the program's test under Wine: finds a window by its title, reports its size
# after a resize below the minimum, closes it, or answers a message box.
add_executable(tovana_window_probe tests/windows/window_probe.cpp)
target_link_libraries(tovana_window_probe PRIVATE user32)
target_link_options(tovana_window_probe PRIVATE -municode)
tovana_warnings(tovana_window_probe)
