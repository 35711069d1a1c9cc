import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// One document, one script, one style sheet and the icon: the desktop program embeds exactly
// these files, so nothing is split into chunks and no script is inlined.
export default defineConfig({
  plugins: [react()],
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
});
