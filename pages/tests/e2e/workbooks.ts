// Workbooks for the browser tests, written and read by openpyxl, an independent reader and writer.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import type { ImportJob } from "../../src/api/types";
import type { LocalService } from "./harness";

const run = promisify(execFile);
// The Debian python, which has openpyxl (a python earlier on PATH may not).
const PYTHON = "/usr/bin/python3";

const WRITE = `
import json, sys
from openpyxl import Workbook
book = Workbook()
sheet = book.active
sheet.title = "Voters"
for row in json.loads(sys.argv[2]):
    sheet.append(row)
book.save(sys.argv[1])
`;

const READ = `
import json, sys
from openpyxl import load_workbook
book = load_workbook(sys.argv[1], read_only=True)
print(json.dumps({name: [[c for c in row] for row in book[name].iter_rows(values_only=True)] for name in book.sheetnames}, default=str))
`;

export async function writeWorkbook(path: string, rows: (string | number)[][]): Promise<void> {
  await run(PYTHON, ["-c", WRITE, path, JSON.stringify(rows)]);
}

/** Every sheet's rows as openpyxl reads them. */
export async function readWorkbook(path: string): Promise<Record<string, unknown[][]>> {
  const { stdout } = await run(PYTHON, ["-c", READ, path]);
  return JSON.parse(stdout) as Record<string, unknown[][]>;
}

export const VOTER_HEADER = ["regnum", "regDate", "pa", "lastName", "firstName", "street"];

export function voterRows(count: number, first = 1): (string | number)[][] {
  return Array.from({ length: count }, (_, i) => {
    const n = first + i;
    return [`W-${String(n).padStart(3, "0")}`, "2024-03-01", `PA ${(n % 2) + 1}`, `Last${n}`, `First${n}`, `${n} Hill Street`];
  });
}

/** Starts an import over HTTP, the way the page does, and waits until the job has ended. */
export async function importOverHttp(service: LocalService, name: string, bytes: Buffer): Promise<ImportJob> {
  const form = new FormData();
  form.append("file", new Blob([new Uint8Array(bytes)]), name);
  form.append("mode", "supplementary");
  form.append("strategy", "skip");
  const headers = { "X-Tovana-Bootstrap": service.token };
  const started = await fetch(`${service.baseUrl}/v1/desktop/imports`, { method: "POST", headers, body: form });
  if (started.status !== 202) throw new Error(`import refused: ${started.status} ${await started.text()}`);
  const job = (await started.json()) as ImportJob;
  for (let i = 0; i < 200; i++) {
    const read = (await (await fetch(`${service.baseUrl}/v1/desktop/imports/${job.id}`, { headers })).json()) as ImportJob;
    if (read.status !== "validating" && read.status !== "processing") return read;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error("import did not end");
}
