// What the store's test files share: a key from a seed, an open that must succeed, and a wait for
// what the store shows of its callers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/secure_bytes.h"
#include "storage/store.h"
#include "support/test_support.h"

namespace tovana::testing {

inline SecureBytes keyOf(uint8_t seed) {
  SecureBytes k(64);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}

inline storage::StorePtr mustOpen(const std::string& path, const SecureBytes& key) {
  auto s = storage::openEncryptedStore(Context::background(), path, key);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? *s : nullptr;
}

// Waits for what the store shows of its callers (waitingForLease, queuedForGroup, ...), for at
// most kEventWait.
inline void waitUntil(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + tovana::testing::kEventWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the awaited state never came";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tovana::testing
