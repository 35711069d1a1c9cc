#pragma once
// TOVANA_TEST_UNDER_ASAN is 1 in a build with AddressSanitizer, whichever compiler made it.
#if defined(__SANITIZE_ADDRESS__)
#define TOVANA_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVANA_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef TOVANA_TEST_UNDER_ASAN
#define TOVANA_TEST_UNDER_ASAN 0
#endif
