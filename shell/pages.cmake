# The manifest with the embedded pages, and the page bridge with the plugin commands: portable,
# shared by the Linux and the Windows program. The caller sets `tovana_embedder` (the asset
# embedder: a target of this build, or a program of the build machine) and
# `tovana_pages_dist_for_tests` (the pages' folder as the test program sees it).
set(TOVANA_APP_IDENTIFIER "com.quenmarro.tovana" CACHE STRING "Reverse-domain application identifier")
set(TOVANA_UPDATE_HOST "updates.tovana.invalid" CACHE STRING "Host of the update endpoint")
# A minisign public key (Base64 of its two-line file). Its secret key was never kept: a release
# build sets its own.
set(TOVANA_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTQ1MENDNEMwNjBFRkVFNgpSV1RtL2c0R1RNeFFwS1BLSkVaVzlKdktpSHRlVlJGbzFqVUdJREZaeUpTUVg0QnVNaEIyeHhqawo="
  CACHE STRING "Base64 of the minisign public key that update packages are signed with")

file(GLOB_RECURSE page_files CONFIGURE_DEPENDS "${TOVANA_PAGES_DIST}/*")
set(page_assets_cpp "${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets.cpp")
add_custom_command(OUTPUT "${page_assets_cpp}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/generated"
  COMMAND "${tovana_embedder}" "${TOVANA_PAGES_DIST}" "${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png" "${page_assets_cpp}"
  DEPENDS "${tovana_embedder}" ${page_files} "${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png"
  COMMENT "Embedding the pages from ${TOVANA_PAGES_DIST}"
  VERBATIM)

add_library(tovana_shell_manifest STATIC src/core/manifest.cpp src/core/manifest_assets.cpp "${page_assets_cpp}")
target_include_directories(tovana_shell_manifest PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_link_libraries(tovana_shell_manifest PUBLIC tovana_common PkgConfig::BROTLIDEC)
target_compile_definitions(tovana_shell_manifest PUBLIC
  TOVANA_APP_IDENTIFIER="${TOVANA_APP_IDENTIFIER}"
  TOVANA_UPDATE_HOST="${TOVANA_UPDATE_HOST}"
  TOVANA_UPDATE_PUBKEY="${TOVANA_UPDATE_PUBKEY}")
tovana_warnings(tovana_shell_manifest)

add_library(tovana_shell_bridge STATIC src/core/page_bridge.cpp src/core/plugins.cpp src/core/desktop_window.cpp)
target_link_libraries(tovana_shell_bridge PUBLIC tovana_shell_manifest tovana_shell_core)
tovana_warnings(tovana_shell_bridge)

add_executable(shell_manifest_tests tests/desktop/manifest_test.cpp)
target_link_libraries(shell_manifest_tests PRIVATE tovana_shell_manifest GTest::gtest_main OpenSSL::Crypto)
target_compile_definitions(shell_manifest_tests PRIVATE TOVANA_PAGES_DIST="${tovana_pages_dist_for_tests}")
add_executable(shell_bridge_tests tests/desktop/bridge_test.cpp)
target_link_libraries(shell_bridge_tests PRIVATE tovana_shell_bridge GTest::gtest_main)
foreach(t shell_manifest_tests shell_bridge_tests)
  tovana_warnings(${t})
  tovana_test_program(${t})
  # The Windows programs run under Wine from scripts/test, not through ctest.
  if(NOT WIN32)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endforeach()
