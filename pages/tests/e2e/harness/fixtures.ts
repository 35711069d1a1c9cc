// The browser suite's test function: `test` with fixtures for a browser (one per worker), a
// temporary folder, a real local service and `openPages`, which opens the built pages in a
// fresh browser context with the bridge shim.
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, isAbsolute, join, relative, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { test as base } from "vitest";
import { paths } from "./paths";
import { startService, type LocalService, type ServiceOptions } from "./service";
import { installShim, type CommandAnswer, type InvokeRecord, type ShimConfig, type SnapshotStep } from "./shim";

export const PAGES_ORIGIN = "http://127.0.0.1:1420";

// The policy the desktop program sends with the pages, so a page that breaks it fails here too.
const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "connect-src ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* https:",
  "img-src 'self' asset: http://asset.localhost data:",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  "script-src 'self'",
].join("; ");

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

export interface OpenOptions {
  /** false: no bridge at all (a browser preview). */
  bridge?: boolean;
  /** Answers of desktop_runtime in order, the last repeating; default ["ready"]. */
  snapshots?: SnapshotStep[];
  /** Answers of desktop_runtime after restart_local_service (which really restarts the service). */
  afterRestart?: SnapshotStep[];
  /** Answers of the save, open and confirm dialogs in order, the last repeating. A save or open
   *  path without a folder is taken inside the test's temporary folder. Defaults: null, null, false. */
  dialogs?: { save?: (string | null)[]; open?: (string | string[] | null)[]; confirm?: boolean[] };
  /** Scripted answers of any other command (updater and the like). */
  commands?: Record<string, CommandAnswer[]>;
  /** Install Playwright's clock, paused, before the pages load: time moves only when the test
   *  drives it (page.clock.runFor, fastForward) or lets it go (page.clock.resume). */
  clock?: boolean;
  reducedMotion?: boolean;
  /** Runs after the shim is installed and before the pages load (routes, extra init scripts). */
  beforeLoad?: (page: Page) => Promise<void>;
  width?: number;
  height?: number;
}

export interface OpenPages {
  page: Page;
  context: BrowserContext;
  /** Every invoke the pages made, in order ("bytes" arrays recorded as their length). */
  invokes(): Promise<InvokeRecord[]>;
  /** Only the commands, in order. */
  commands(): Promise<string[]>;
  /** Full-page screenshots at 1280 and 680 px wide into build/pages-screenshots/<name>-<width>.png. */
  screenshot(name: string): Promise<void>;
  /** Errors the page threw or logged. */
  errors: string[];
  /** Puts the pages' routines on window.__pages (see harness/page-modules.ts). */
  loadPageModules(): Promise<void>;
}

interface Fixtures {
  /** How the test's service is started; override with test.scoped({ serviceOptions }). */
  serviceOptions: ServiceOptions;
  tempDir: string;
  service: LocalService;
  openPages: (options?: OpenOptions) => Promise<OpenPages>;
}

interface WorkerFixtures {
  browser: Browser;
}

function inTemp(dir: string, path: string | null): string | null {
  if (path === null || isAbsolute(path) || path.includes("/")) return path;
  return join(dir, path);
}

async function serveDist(context: BrowserContext): Promise<void> {
  const cache = new Map<string, Buffer>();
  await context.route(`${PAGES_ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    let path = decodeURIComponent(url.pathname);
    if (path === "/" || path === "") path = "/index.html";
    const file = resolve(paths.dist, `.${path}`);
    if (relative(paths.dist, file).startsWith("..")) return route.fulfill({ status: 404, body: "" });
    let body = cache.get(file);
    if (!body) {
      try {
        body = await readFile(file);
      } catch {
        return route.fulfill({ status: 404, body: "" });
      }
      cache.set(file, body);
    }
    const headers: Record<string, string> = {
      "Content-Type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream",
      "X-Content-Type-Options": "nosniff",
    };
    if (extname(file) === ".html") headers["Content-Security-Policy"] = CONTENT_SECURITY_POLICY;
    return route.fulfill({ status: 200, headers, body });
  });
}

export const test = base.extend<{ $test: Fixtures; $worker: WorkerFixtures }>({
  browser: [
    async ({}, use) => {
      const browser = await chromium.launch({
        executablePath: paths.chromium,
        headless: true,
        args: [
          "--no-sandbox",
          "--disable-gpu",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--no-first-run",
        ],
      });
      await use(browser);
      await browser.close();
    },
    { scope: "worker" },
  ],

  tempDir: async ({}, use) => {
    const dir = await mkdtemp(join(tmpdir(), "tovana-pages-"));
    await use(dir);
    await rm(dir, { recursive: true, force: true });
  },

  serviceOptions: async ({}, use) => {
    await use({});
  },

  service: async ({ tempDir, serviceOptions }, use) => {
    const service = await startService(join(tempDir, "service"), serviceOptions);
    try {
      await use(service);
    } finally {
      await service.stop();
    }
  },

  openPages: async ({ browser, tempDir, service }, use) => {
    const contexts: BrowserContext[] = [];
    const open = async (options: OpenOptions = {}): Promise<OpenPages> => {
      const width = options.width ?? 1280;
      const height = options.height ?? 800;
      const context = await browser.newContext({
        viewport: { width, height },
        reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
        acceptDownloads: true,
      });
      contexts.push(context);
      await context.grantPermissions(["local-network-access"], { origin: PAGES_ORIGIN });
      await serveDist(context);
      const page = await context.newPage();
      const errors: string[] = [];
      page.on("pageerror", (error) => errors.push(error.message));
      page.on("console", (message) => {
        if (message.type() === "error") errors.push(message.text());
      });

      if (options.bridge !== false) {
        const files = join(tempDir, "files");
        await mkdir(files, { recursive: true });
        await page.exposeFunction("__tovanaShimHost", async (op: string, payload: unknown) => {
          if (op === "restart") {
            await service.restart();
            return service.runtime();
          }
          if (op === "save_xlsx") {
            const { path, bytes } = payload as { path: unknown; bytes: unknown };
            if (typeof path !== "string" || !Array.isArray(bytes) || bytes.some((b) => !Number.isInteger(b) || b < 0 || b > 255)) {
              throw "invalid args for command save_xlsx";
            }
            if (!path.toLowerCase().endsWith(".xlsx")) throw "Tovana exports must use the .xlsx extension.";
            // The shim writes only inside the test's own folder.
            if (relative(tempDir, resolve(path)).startsWith("..")) throw "Tovana could not save the Excel file.";
            try {
              await writeFile(path, Uint8Array.from(bytes as number[]));
            } catch {
              throw "Tovana could not save the Excel file.";
            }
            return null;
          }
          throw `unknown shim operation ${op}`;
        });
        const config: ShimConfig = {
          ready: service.runtime(),
          snapshots: options.snapshots ?? ["ready"],
          afterRestart: options.afterRestart ?? ["ready"],
          dialogs: {
            save: (options.dialogs?.save ?? []).map((p) => inTemp(files, p)),
            open: (options.dialogs?.open ?? []).map((p) => (Array.isArray(p) ? p.map((q) => inTemp(files, q)!) : inTemp(files, p))),
            confirm: options.dialogs?.confirm ?? [],
          },
          commands: options.commands ?? {},
        };
        await page.addInitScript(installShim, config);
      }
      if (options.clock) {
        const start = Date.UTC(2026, 7, 15, 8, 0, 0);
        await page.clock.install({ time: start });
        await page.clock.pauseAt(start + 1_000);
      }
      if (options.beforeLoad) await options.beforeLoad(page);
      await page.goto(`${PAGES_ORIGIN}/index.html`);

      return {
        page,
        context,
        errors,
        async loadPageModules() {
          const source = await readFile(join(paths.pageModules, "page-modules.js"), "utf8");
          await page.evaluate(source);
        },
        invokes: () => page.evaluate(() => window.__tovanaShim?.invokes ?? []),
        commands: async () => (await page.evaluate(() => window.__tovanaShim?.invokes ?? [])).map((i) => i.command),
        async screenshot(name: string) {
          await mkdir(paths.screenshots, { recursive: true });
          const size = page.viewportSize() ?? { width, height };
          for (const w of [1280, 680]) {
            await page.setViewportSize({ width: w, height: size.height });
            // A page scrolled by the test would draw its sticky sidebar and top bar mid-capture.
            await page.evaluate(() => window.scrollTo(0, 0));
            await page.screenshot({ path: join(paths.screenshots, `${name}-${w}.png`), fullPage: true, animations: "disabled" });
          }
          await page.setViewportSize(size);
        },
      };
    };
    await use(open);
    for (const context of contexts) await context.close();
  },
});

export { expect } from "vitest";
