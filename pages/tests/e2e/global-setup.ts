// Before the browser suite: the built pages, the service program and the browser must exist.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { paths } from "./harness/paths";

export default function setup(): void {
  const missing = [
    [join(paths.dist, "index.html"), "the built pages (scripts/build)"],
    [paths.serviceBinary, "the local service program (scripts/build)"],
    [paths.chromium, "Chromium (scripts/bootstrap)"],
  ].filter(([path]) => !existsSync(path));
  if (missing.length) throw new Error(`browser suite needs ${missing.map(([p, what]) => `${what} at ${p}`).join("; ")}`);
}
