import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";

// The program's version, for the build line when the shell cannot report its own.
const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
const version = /project\(\s*\w+\s+VERSION\s+([0-9.]+)/.exec(cmake)?.[1] ?? "0.0.0";

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  define: { __APP_VERSION__: JSON.stringify(version) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The page runs under a CSP without data: URIs or inline code.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
