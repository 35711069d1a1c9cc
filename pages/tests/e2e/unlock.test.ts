import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import type { Page, Request } from "playwright-core";
import type { BackupInfo, VoterPage } from "../../src/api/types";
import { ADMIN, bootstrap, call, expect, lockWorkspace, paths, seedVoters, setupWorkspace, test } from "./harness";

const onWorkspace = (page: Page) => page.locator("main[data-screen=workspace]").count();
const formError = (page: Page) => page.locator(".unlock-form .form-error").textContent();
const submit = (page: Page) => page.locator(".unlock-submit");

/** The paths of the requests that reached the service's desktop routes, in order. */
function servicePaths(page: Page, baseUrl: string): string[] {
  const paths: string[] = [];
  page.on("request", (request: Request) => {
    if (request.url().startsWith(baseUrl) && request.method() !== "OPTIONS") {
      paths.push(`${request.method()} ${new URL(request.url()).pathname}`);
    }
  });
  return paths;
}

async function signIn(page: Page, email: string, password: string) {
  await page.getByLabel("Administrator email").fill(email);
  await page.getByLabel("Password").fill(password);
  await submit(page).click();
}

test("sign-in: the web view's own checks, a wrong password, then the workspace", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await lockWorkspace(service);
  const app = await openPages();
  const { page } = app;
  await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Open Tovana");
  const sent = servicePaths(page, service.baseUrl);
  expect(await page.locator(".unlock-icon .lucide-key-round").count()).toBe(1);
  expect(await page.evaluate(() => document.activeElement?.getAttribute("autocomplete"))).toBe("username");
  expect(await submit(page).textContent()).toBe("Open workspace");
  await app.screenshot("unlock-sign-in");

  // Empty fields and an address without an at sign never leave the page.
  await submit(page).click();
  await signIn(page, "clerk.example.org", ADMIN.password);
  expect(sent).toEqual([]);

  // While the request runs the button says so, in its disabled state.
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route(`${service.baseUrl}/v1/desktop/unlock`, async (route) => {
    await held;
    await route.continue();
  });
  await signIn(page, ADMIN.email, "Wrong-password-1");
  await expect.poll(() => submit(page).textContent()).toBe("Opening securely...");
  expect(await submit(page).isDisabled()).toBe(true);
  release();
  await expect.poll(() => formError(page)).toBe("Email or password is incorrect.");
  expect(await page.getByLabel("Administrator email").inputValue()).toBe(ADMIN.email);
  expect(await page.getByLabel("Password").inputValue()).toBe("Wrong-password-1");
  expect(await page.locator(".unlock-form .form-error").getAttribute("role")).toBe("alert");
  await app.screenshot("unlock-wrong-password");
  await page.unroute(`${service.baseUrl}/v1/desktop/unlock`);

  await signIn(page, ADMIN.email, ADMIN.password);
  await expect.poll(() => onWorkspace(page)).toBe(1);
  // focus starts on the page's heading, which Tab never reaches
  const heading = page.locator("main h1");
  await expect.poll(() => heading.evaluate((h1) => h1 === document.activeElement)).toBe(true);
  expect([await heading.textContent(), await heading.getAttribute("tabindex")]).toEqual([(await bootstrap(service)).profiles[0]!.name, "-1"]);
  await app.page.screenshot({ path: join(paths.screenshots, "unlock-opened-heading-focused.png") });
  // (the workspace frame's own requests follow)
  expect(sent.slice(0, 3)).toEqual(["POST /v1/desktop/unlock", "POST /v1/desktop/unlock", "GET /v1/desktop/bootstrap"]);
});

const LEGACY_PASSWORD = "Legacy-office-2024";

// An older installation's plain database: the first schema's set-up tables, one local profile
// and its administrator, whose password hash comes from the argon2 command.
function makeLegacyDatabase(dataDir: string) {
  const hash = spawnSync("argon2", ["legacysalt1234", "-id", "-t", "3", "-k", "65536", "-p", "2", "-l", "32", "-e"], {
    input: LEGACY_PASSWORD,
    encoding: "utf8",
  });
  expect(hash.status).toBe(0);
  const script = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE installations (id TEXT PRIMARY KEY, telemetry_preference TEXT NOT NULL, setup_complete INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE profiles (id TEXT PRIMARY KEY, installation_id TEXT NOT NULL REFERENCES installations(id) ON DELETE CASCADE, kind TEXT NOT NULL, name TEXT NOT NULL, organization TEXT NOT NULL, scope_type TEXT NOT NULL DEFAULT '', scope_name TEXT NOT NULL DEFAULT '', division_key TEXT NOT NULL DEFAULT '', cloud_url TEXT NOT NULL DEFAULT '', active INTEGER NOT NULL DEFAULT 0, connection_ok INTEGER NOT NULL DEFAULT 0, last_checked_at TEXT, created_at TEXT NOT NULL);
CREATE TABLE administrators (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE, name TEXT NOT NULL, email TEXT NOT NULL COLLATE NOCASE, password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'admin', created_at TEXT NOT NULL, UNIQUE(profile_id, email));
INSERT INTO installations VALUES ('inst', 'disabled', 1, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO profiles (id, installation_id, kind, name, organization, scope_type, scope_name, division_key, active, created_at)
  VALUES ('p-local', 'inst', 'local', 'Riverside Register', 'Riverside County Board', 'municipality', 'Riverside', 'RV-2', 1, '2025-01-01T00:00:00Z');
""")
db.execute("INSERT INTO administrators (id, profile_id, name, email, password_hash, created_at) VALUES ('a1', 'p-local', 'Kofi Clerk', 'kofi@riverside.example', ?, '2025-01-01T00:00:00Z')", (sys.argv[2],))
db.commit()
db.close()
`;
  const made = spawnSync("python3", ["-c", script, join(dataDir, "tovana-desktop.sqlite3"), hash.stdout.trim()], {
    encoding: "utf8",
  });
  expect(made.stderr).toBe("");
  expect(made.status).toBe(0);
}

test("migration mode: its texts, a wrong password, then the legacy workspace secured and opened", async ({ service, openPages }) => {
  makeLegacyDatabase(service.dataDir);
  await service.restart();
  expect((await bootstrap(service)).vault_state).toBe("migration_required");

  const app = await openPages();
  const { page } = app;
  await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Secure your existing workspace");
  const sent = servicePaths(page, service.baseUrl);
  expect(await page.locator(".unlock-icon .lucide-database").count()).toBe(1);
  expect(await page.locator(".unlock-form .eyebrow").textContent()).toBe("One-time security upgrade");
  expect(await page.locator(".unlock-lead").textContent()).toBe(
    "Enter the administrator account already used on this computer. Tovana will migrate the setup into the encrypted Phase 1 vault.",
  );
  expect(await submit(page).textContent()).toBe("Secure and open workspace");
  await app.screenshot("unlock-migration");

  await signIn(page, "kofi@riverside.example", "Not-the-password-1");
  await expect.poll(() => formError(page)).toBe("Email or password is incorrect.");
  expect(existsSync(join(service.dataDir, "tovana-desktop.sqlite3"))).toBe(true);

  await page.getByLabel("Password").fill(LEGACY_PASSWORD);
  await submit(page).click();
  await expect.poll(() => onWorkspace(page)).toBe(1);
  expect(sent.slice(0, 3)).toEqual(["POST /v1/desktop/migrate", "POST /v1/desktop/migrate", "GET /v1/desktop/bootstrap"]);
  const boot = await bootstrap(service);
  expect(boot).toMatchObject({ setup_complete: true, vault_state: "unlocked", telemetry: "disabled" });
  expect(boot.active_profile).toMatchObject({
    name: "Riverside Register",
    organization: "Riverside County Board",
    scope_type: "municipality",
    scope_name: "Riverside",
    division_key: "RV-2",
  });
  expect(existsSync(join(service.dataDir, "tovana-desktop.sqlite3"))).toBe(false);
});

test("restore: a wrong password asks nothing, a no sends nothing, a yes brings the backup's voters back", async ({
  service,
  tempDir,
  openPages,
}) => {
  await setupWorkspace(service);
  await seedVoters(service, [{ lastName: "Mensah" }]);
  await mkdir(join(tempDir, "files"), { recursive: true });
  const info = await call<BackupInfo>(service, "POST", "/v1/desktop/backups", {
    destination: join(tempDir, "files", "office.tovana-backup"),
  });
  // Made after the backup: the restore must take it away again.
  await seedVoters(service, [{ regnum: "R-0002", lastName: "Boateng" }]);
  await lockWorkspace(service);

  const app = await openPages({ dialogs: { open: ["office.tovana-backup"], confirm: [false, true] } });
  const { page } = app;
  const review = page.getByRole("button", { name: "Review and restore backup" });
  const confirms = async () => (await app.commands()).filter((c) => c === "plugin:dialog|confirm").length;
  await expect.poll(() => page.locator(".restore-select strong").textContent()).toBe("Restore an encrypted backup");
  const sent = servicePaths(page, service.baseUrl);
  expect(await review.count()).toBe(0);

  await page.locator(".restore-select").click();
  await expect.poll(() => page.locator(".restore-select strong").textContent()).toBe("Backup selected");
  expect(await page.locator(".restore-select small").textContent()).toBe("office.tovana-backup");
  expect(await review.isDisabled()).toBe(true);
  await app.screenshot("unlock-backup-selected");

  await page.getByLabel("Password").fill("Wrong-password-1");
  await review.click();
  await expect.poll(() => formError(page)).toBe("The selected backup could not be authenticated or read.");
  expect(await confirms()).toBe(0);

  await page.getByLabel("Password").fill(ADMIN.password);
  await review.click();
  await expect.poll(confirms).toBe(1);
  await expect.poll(() => review.isEnabled()).toBe(true);
  expect(await formError(page)).toBe("");
  expect(await page.locator(".restore-select small").textContent()).toBe("office.tovana-backup");
  const created = await page.evaluate((at) => new Date(at).toLocaleString(), info.created_at);
  const question = (await app.invokes()).find((i) => i.command === "plugin:dialog|confirm")!.args.message;
  expect(question).toBe(`Restore the Tovana backup created ${created}? The current local workspace will be replaced.`);
  expect(sent).toEqual(["POST /v1/desktop/restores/inspect", "POST /v1/desktop/restores/inspect"]);

  await review.click();
  await expect.poll(() => onWorkspace(page)).toBe(1);
  expect(sent.slice(2, 5)).toEqual(["POST /v1/desktop/restores/inspect", "POST /v1/desktop/restores", "GET /v1/desktop/bootstrap"]);
  const voters = await call<VoterPage>(service, "GET", "/v1/desktop/voters");
  expect(voters.items.map((v) => [v.regnum, v.lastName])).toEqual([["R-0001", "Mensah"]]);
});
