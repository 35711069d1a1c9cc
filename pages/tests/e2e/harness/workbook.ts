// Reads a saved workbook with openpyxl, an XLSX reader independent of ours: every sheet's rows
// as lists of cell values (None becomes null).
import { execFile } from "node:child_process";
import { promisify } from "node:util";

const READ = `
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
print(json.dumps({ws.title: [list(r) for r in ws.iter_rows(values_only=True)] for ws in wb.worksheets}))
`;

// The Debian interpreter, which has openpyxl installed by scripts/bootstrap.
const PYTHON = process.env.TOVANA_PYTHON ?? "/usr/bin/python3";

export type WorkbookRows = Record<string, (string | number | null)[][]>;

export async function readWorkbook(path: string): Promise<WorkbookRows> {
  const { stdout } = await promisify(execFile)(PYTHON, ["-c", READ, path]);
  return JSON.parse(stdout) as WorkbookRows;
}
