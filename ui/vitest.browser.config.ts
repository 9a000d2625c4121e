import { defineConfig } from "vitest/config";
import { reporters } from "./vitest.reporters";

// Real-browser tests: Debian's chromium driven by playwright-core against the built page.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/browser/global-setup.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    ...reporters("browser"),
  },
});
