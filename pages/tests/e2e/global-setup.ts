// Before the browser suite: the built pages, the service program and the browser must exist;
// the pages' routines are bundled for tests that call them directly (harness/page-modules.ts).
import { existsSync } from "node:fs";
import { join } from "node:path";
import { build } from "vite";
import { paths } from "./harness/paths";

export default async function setup(): Promise<void> {
  const missing = [
    [join(paths.dist, "index.html"), "the built pages (scripts/build)"],
    [paths.serviceBinary, "the local service program (scripts/build)"],
    [paths.chromium, "Chromium (scripts/bootstrap)"],
  ].filter(([path]) => !existsSync(path));
  if (missing.length) throw new Error(`browser suite needs ${missing.map(([p, what]) => `${what} at ${p}`).join("; ")}`);

  await build({
    configFile: false,
    logLevel: "error",
    build: {
      outDir: paths.pageModules,
      emptyOutDir: true,
      minify: false,
      lib: {
        entry: join(paths.pages, "tests/e2e/harness/page-modules.ts"),
        formats: ["iife"],
        name: "__pages",
        fileName: () => "page-modules.js",
      },
    },
  });
}
