import { afterEach, expect, it, vi } from "vitest";
import { LocalApiClient } from "../../src/api/client";
import type { SetupRequest, VoterInput } from "../../src/api/types";

const runtime = { base_url: "http://127.0.0.1:5555", token: "a".repeat(64) };
const client = LocalApiClient(runtime);

const setup = { idempotency_key: "k", organization: "O" } as SetupRequest;
const voter = { regnum: "R-1", firstName: "Ama" } as VoterInput;
const cloud = { name: "HQ", organization: "O", cloud_url: "https://hq.example.org" };

type Call = [name: string, run: () => Promise<unknown>, method: string, path: string, body?: unknown];

// Every operation of the client: method, path (with its query) and JSON body.
const calls: Call[] = [
  ["bootstrap", () => client.bootstrap(), "GET", "/v1/desktop/bootstrap"],
  ["setup", () => client.setup(setup), "POST", "/v1/desktop/setup", setup],
  ["unlock", () => client.unlock("a@b.org", "pw"), "POST", "/v1/desktop/unlock", { email: "a@b.org", password: "pw" }],
  ["migrate", () => client.migrate("a@b.org", "pw"), "POST", "/v1/desktop/migrate", { email: "a@b.org", password: "pw" }],
  ["lock", () => client.lock(), "POST", "/v1/desktop/lock"],
  ["summary", () => client.summary(), "GET", "/v1/desktop/summary"],
  ["voters", () => client.voters({ q: "Ama K", pa: "", page: 2 }), "GET", "/v1/desktop/voters?q=Ama+K&page=2"],
  ["voterOptions", () => client.voterOptions(), "GET", "/v1/desktop/voters/options"],
  ["voter", () => client.voter("v1"), "GET", "/v1/desktop/voters/v1"],
  ["createVoter", () => client.createVoter(voter), "POST", "/v1/desktop/voters", voter],
  ["updateVoter", () => client.updateVoter("v1", voter), "PUT", "/v1/desktop/voters/v1", voter],
  ["exportVoters", () => client.exportVoters({ zone: "North" }), "GET", "/v1/desktop/voters/export.xlsx?zone=North"],
  ["importTemplate", () => client.importTemplate(), "GET", "/v1/desktop/imports/template.xlsx"],
  ["imports", () => client.imports(), "GET", "/v1/desktop/imports"],
  ["importJob", () => client.importJob("j1"), "GET", "/v1/desktop/imports/j1"],
  ["elections", () => client.elections(), "GET", "/v1/desktop/elections"],
  [
    "createElection",
    () => client.createElection("General", "2026-12-01"),
    "POST",
    "/v1/desktop/elections",
    { name: "General", election_date: "2026-12-01" },
  ],
  ["setElectionStatus", () => client.setElectionStatus("e1", "active"), "PUT", "/v1/desktop/elections/e1/status", { status: "active" }],
  ["turnout", () => client.turnout("e1"), "GET", "/v1/desktop/elections/e1/turnout"],
  ["markVoter", () => client.markVoter("e1", "v1"), "POST", "/v1/desktop/elections/e1/voters/v1/mark"],
  [
    "unmarkVoter",
    () => client.unmarkVoter("e1", "v1", "wrong person"),
    "DELETE",
    "/v1/desktop/elections/e1/voters/v1/mark",
    { reason: "wrong person" },
  ],
  ["report", () => client.report("zone", { pa: "PA 1" }), "GET", "/v1/desktop/reports/summary?type=zone&pa=PA+1"],
  [
    "exportReport",
    () => client.exportReport("birthday", { birth_month: 3 }),
    "GET",
    "/v1/desktop/reports/export.xlsx?type=birthday&birth_month=3",
  ],
  ["audit", () => client.audit({ page: 3 }), "GET", "/v1/desktop/audit?page_size=25&page=3"],
  ["audit page_size", () => client.audit({ page_size: 50 }), "GET", "/v1/desktop/audit?page_size=50"],
  ["createBackup", () => client.createBackup("/b/x.tovana-backup"), "POST", "/v1/desktop/backups", { destination: "/b/x.tovana-backup" }],
  [
    "inspectBackup",
    () => client.inspectBackup("/b/x", "pw"),
    "POST",
    "/v1/desktop/restores/inspect",
    { source: "/b/x", password: "pw" },
  ],
  [
    "restoreBackup",
    () => client.restoreBackup("/b/x", "pw"),
    "POST",
    "/v1/desktop/restores",
    { source: "/b/x", password: "pw", confirmed: true },
  ],
  ["addCloudProfile", () => client.addCloudProfile(cloud), "POST", "/v1/desktop/profiles", cloud],
  ["activateProfile", () => client.activateProfile("p1"), "PUT", "/v1/desktop/profiles/active", { profile_id: "p1" }],
  ["checkCloudProfile", () => client.checkCloudProfile("p1"), "POST", "/v1/desktop/profiles/p1/check"],
  ["removeCloudProfile", () => client.removeCloudProfile("p1"), "DELETE", "/v1/desktop/profiles/p1"],
  ["setTelemetry", () => client.setTelemetry("enabled"), "PUT", "/v1/desktop/privacy", { telemetry: "enabled" }],
  ["telemetryStatus", () => client.telemetryStatus(), "GET", "/v1/desktop/telemetry/status"],
  [
    "queueTelemetry",
    () => client.queueTelemetry("page_viewed", { page: "overview" }),
    "POST",
    "/v1/desktop/telemetry",
    { name: "page_viewed", properties: { page: "overview" } },
  ],
];

afterEach(() => vi.unstubAllGlobals());

it.each(calls)("%s sends its method, path and body", async (_name, run, method, path, body) => {
  const sent: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    sent.push({ url, init });
    return Response.json({});
  });
  await run();
  expect(sent).toHaveLength(1);
  expect(sent[0].url).toBe(`${runtime.base_url}${path}`);
  expect(sent[0].init.method ?? "GET").toBe(method);
  const headers = sent[0].init.headers as Record<string, string>;
  expect(headers["X-Tovana-Bootstrap"]).toBe(runtime.token);
  if (body === undefined) expect(sent[0].init.body ?? undefined).toBeUndefined();
  else expect(JSON.parse(String(sent[0].init.body))).toEqual(body);
});

it("startImport sends a multipart form with the file, mode and strategy and no JSON content type", async () => {
  const sent: RequestInit[] = [];
  vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
    sent.push(init);
    return Response.json({ id: "j1", status: "validating" }, { status: 202 });
  });
  const file = new File([new Uint8Array([1, 2, 3])], "register.xlsx");
  await client.startImport(file, "master", "overwrite");
  const form = sent[0].body as FormData;
  expect(sent[0].method).toBe("POST");
  expect((sent[0].headers as Record<string, string>)["Content-Type"]).toBeUndefined();
  expect([...form.keys()]).toEqual(["file", "mode", "strategy"]);
  expect((form.get("file") as File).name).toBe("register.xlsx");
  expect(form.get("mode")).toBe("master");
  expect(form.get("strategy")).toBe("overwrite");
});
