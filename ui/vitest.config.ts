import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config";
import { reporters } from "./vitest.reporters";

// A zone with clock changes, so the calendar-day code meets 23- and 25-hour days.
process.env.TZ = "Europe/Oslo";

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      include: ["tests/unit/**/*.test.{ts,tsx}"],
      environment: "jsdom",
      setupFiles: ["tests/unit/setup.ts"],
      restoreMocks: true,
      // The first case of a file also pays for loading the views; on a loaded machine that alone
      // can pass Vitest's default of 5 s.
      testTimeout: 30_000,
      ...reporters("unit"),
    },
  }),
);
