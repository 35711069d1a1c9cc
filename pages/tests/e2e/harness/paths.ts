import { resolve } from "node:path";
import { fileURLToPath } from "node:url";

const pages = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../..");
const top = resolve(pages, "..");
const build = process.env.BUILD_DIR ? resolve(process.env.BUILD_DIR) : resolve(top, "build");

export const paths = {
  pages,
  dist: resolve(pages, "dist"),
  serviceBinary: process.env.TOVANA_SERVICE_BIN ?? resolve(build, "service/tovana-local-service"),
  pageModules: resolve(build, "pages-e2e"),
  screenshots: process.env.TOVANA_SCREENSHOT_DIR ?? resolve(build, "pages-screenshots"),
  chromium: process.env.TOVANA_CHROMIUM ?? "/usr/bin/chromium",
};
