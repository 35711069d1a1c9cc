import { expect, it } from "vitest";
import { backupFileName } from "../../src/components/backupName";

it("a chosen backup is named by the last part of its path, whichever separator it uses", () => {
  const cases: [string, string][] = [
    ["/home/clerk/backups/office.tovana-backup", "office.tovana-backup"],
    ["C:\\Users\\Clerk\\Documents\\office.tovana-backup", "office.tovana-backup"],
    ["D:\\mixed/folder\\north.tovana-backup", "north.tovana-backup"],
    ["office.tovana-backup", "office.tovana-backup"],
  ];
  expect(cases.map(([path]) => backupFileName(path))).toEqual(cases.map(([, name]) => name));
});
