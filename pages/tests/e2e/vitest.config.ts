import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

// The browser suite: each file in its own worker process, one Chromium per worker and a fresh
// browser context and local service per test.
export default defineConfig({
  test: {
    root: new URL("../..", import.meta.url).pathname,
    include: ["tests/e2e/**/*.test.ts"],
    environment: "node",
    pool: "forks",
    isolate: false,
    // Most of a test is waiting on the browser and the service, so two workers pay even on two
    // cores; past that, each worker's browser, service and screenshots want about two cores, and
    // more workers than that only make every test slower.
    maxWorkers: Math.max(2, Math.ceil(availableParallelism() / 2)),
    // Caps only: a busy 2-core machine slows the service's key derivation and the browser a lot, and
    // a screen may take a while; a test that passes never waits for them.
    testTimeout: 120_000,
    hookTimeout: 60_000,
    expect: { poll: { timeout: 30_000, interval: 25 } },
    globalSetup: ["tests/e2e/global-setup.ts"],
  },
});
