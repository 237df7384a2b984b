import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { job_kinds_of } from "./job_table";

// The program's version, for the build line when the shell cannot report its own.
const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
const version = /project\(\s*\w+\s+VERSION\s+([0-9.]+)/.exec(cmake)?.[1] ?? "0.0.0";
const job_kinds = job_kinds_of(readFileSync(new URL("../src/jobs/job_request.cpp", import.meta.url), "utf8"));

// The frame's script is imported once the language is known; the browser fetches and
// compiles it meanwhile, while the first reads are on their way.
function preload_frame(): Plugin {
  return {
    name: "preload-frame",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const frame = Object.values(ctx.bundle ?? {}).find(
          (item) => item.type === "chunk" && item.isDynamicEntry && item.moduleIds.some((id) => id.endsWith("/src/page.tsx")),
        );
        return frame ? [{ tag: "link", attrs: { rel: "modulepreload", href: `/${frame.fileName}` }, injectTo: "head" }] : [];
      },
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [preload_frame()],
  esbuild: { jsx: "automatic" },
  define: { __APP_VERSION__: JSON.stringify(version), __JOB_KINDS__: JSON.stringify(job_kinds) },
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
    // The theme test reads the palette as written.
    css: { include: [/theme\.css/] },
  },
});
