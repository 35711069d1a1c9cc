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
    testTimeout: 30_000,
    hookTimeout: 30_000,
    globalSetup: ["tests/e2e/global-setup.ts"],
  },
});
