import { defineConfig } from "vite";

// One page, one script and one style sheet under /assets/ with content-hashed names; the
// program embeds exactly these files.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
});
