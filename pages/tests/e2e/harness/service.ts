// A real local service per test: fresh data directory, fresh token, its own loopback port.
// The token stays in this process's memory: it is never printed, logged or written to a file.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { createInterface } from "node:readline";
import type { Runtime } from "../../../src/api/types";
import { paths } from "./paths";

const READY_PREFIX = "TOVANA_DESKTOP_READY ";
const START_LIMIT_MS = 15_000;

export interface LocalService {
  readonly dataDir: string;
  readonly baseUrl: string;
  readonly token: string;
  readonly version: string;
  /** The runtime snapshot the desktop program would give once this service is ready. */
  runtime(): Runtime;
  /** Stops the service and starts it again on the same data directory with a new token. */
  restart(): Promise<void>;
  stop(): Promise<void>;
}

interface Running {
  child: ChildProcess;
  baseUrl: string;
  token: string;
  version: string;
  stderr: string[];
}

export interface ServiceOptions {
  /** A command put before the service binary (the binary's path follows it as the next argument),
   *  e.g. to start the service in a namespace of its own. */
  wrap?: string[];
}

async function launch(dataDir: string, wrap: string[]): Promise<Running> {
  const binary = paths.serviceBinary;
  if (!existsSync(binary)) throw new Error(`local service binary not found at ${binary}; run scripts/build`);
  const token = randomBytes(32).toString("hex");
  const argv = [...wrap, binary];
  const child = spawn(argv[0]!, argv.slice(1), {
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: dataDir,
      TOVANA_DESKTOP_TOKEN: token,
      TOVANA_DESKTOP_DATA_DIR: join(dataDir, "workspace"),
      TOVANA_DESKTOP_ADDR: "127.0.0.1:0",
      // analytics never leave the machine in tests: a loopback port nobody listens on
      TOVANA_TELEMETRY_ENDPOINT: "http://127.0.0.1:9/v1/events",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const stderr: string[] = [];
  child.stderr!.setEncoding("utf8");
  child.stderr!.on("data", (chunk: string) => {
    stderr.push(chunk);
    if (stderr.length > 50) stderr.shift();
  });
  const lines = createInterface({ input: child.stdout! });
  const ready = await new Promise<{ address: string; version: string }>((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`local service not ready after ${START_LIMIT_MS} ms: ${stderr.join("")}`));
    }, START_LIMIT_MS);
    lines.on("line", (line) => {
      if (!line.startsWith(READY_PREFIX)) return;
      clearTimeout(timer);
      resolve(JSON.parse(line.slice(READY_PREFIX.length)));
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`local service exited (${code ?? signal}) before it was ready: ${stderr.join("")}`));
    });
  });
  return { child, baseUrl: `http://${ready.address}`, token, version: ready.version, stderr };
}

async function halt(running: Running): Promise<void> {
  const { child } = running;
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
  await exited;
  clearTimeout(timer);
}

export async function startService(dir: string, options: ServiceOptions = {}): Promise<LocalService> {
  await mkdir(dir, { recursive: true });
  const wrap = options.wrap ?? [];
  let running = await launch(dir, wrap);
  return {
    dataDir: join(dir, "workspace"),
    get baseUrl() {
      return running.baseUrl;
    },
    get token() {
      return running.token;
    },
    get version() {
      return running.version;
    },
    runtime: () => ({
      status: "ready",
      base_url: running.baseUrl,
      token: running.token,
      version: running.version,
      error: "",
      error_code: "",
    }),
    async restart() {
      await halt(running);
      running = await launch(dir, wrap);
    },
    stop: () => halt(running),
  };
}
