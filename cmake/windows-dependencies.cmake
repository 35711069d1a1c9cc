# The Windows build's libraries: static archives in the folders of scripts/windows-deps (one per
# library, listed in TOVANA_WINDOWS_DEPS), given the target names the Linux build's packages give.
find_package(Threads REQUIRED)
# Windows 10 is the oldest the service supports; Asio and the system's headers read this.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

function(tovana_windows_library target header)
  cmake_parse_arguments(arg "" "" "LIBS;DEFINES;LINK" ${ARGN})
  string(MAKE_C_IDENTIFIER "${target}" id)
  find_path(${id}_include NAMES ${header} REQUIRED NO_CACHE)
  set(paths "")
  foreach(lib ${arg_LIBS})
    find_library(${id}_${lib} NAMES lib${lib}.a ${lib} REQUIRED NO_CACHE)
    list(APPEND paths "${${id}_${lib}}")
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE "${${id}_include}")
  target_link_libraries(${target} INTERFACE ${paths} ${arg_LINK})
  target_compile_definitions(${target} INTERFACE ${arg_DEFINES})
endfunction()

tovana_windows_library(ZLIB::ZLIB zlib.h LIBS z)
tovana_windows_library(OpenSSL::Crypto openssl/evp.h LIBS crypto LINK ws2_32 crypt32 advapi32 user32 bcrypt)
tovana_windows_library(OpenSSL::SSL openssl/ssl.h LIBS ssl LINK OpenSSL::Crypto)
tovana_windows_library(CURL::libcurl curl/curl.h LIBS curl DEFINES CURL_STATICLIB
  LINK OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt wldap32 normaliz iphlpapi)
tovana_windows_library(nlohmann_json::nlohmann_json nlohmann/json.hpp)
tovana_windows_library(fmt::fmt fmt/format.h LIBS fmt)
tovana_windows_library(EXPAT::EXPAT expat.h LIBS expat DEFINES XML_STATIC)
tovana_windows_library(ICU::uc unicode/uchar.h LIBS icuuc DEFINES U_STATIC_IMPLEMENTATION)
tovana_windows_library(Boost::headers boost/version.hpp LINK ws2_32 mswsock)
tovana_windows_library(Boost::url boost/url.hpp LIBS boost_url DEFINES BOOST_URL_STATIC_LINK BOOST_URL_NO_LIB
  LINK Boost::headers)
tovana_windows_library(PkgConfig::SODIUM sodium.h LIBS sodium DEFINES SODIUM_STATIC)
tovana_windows_library(PkgConfig::ARGON2 argon2.h LIBS argon2)
tovana_windows_library(PkgConfig::LIBZIP zip.h LIBS zip LINK ZLIB::ZLIB advapi32 bcrypt)
tovana_windows_library(GTest::gtest gtest/gtest.h LIBS gtest LINK Threads::Threads)
tovana_windows_library(GTest::gmock gmock/gmock.h LIBS gmock LINK GTest::gtest)
tovana_windows_library(GTest::gtest_main gtest/gtest.h LIBS gtest_main LINK GTest::gtest)
