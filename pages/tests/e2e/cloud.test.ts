import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe } from "vitest";
import type { BootstrapResponse, Profile } from "../../src/api/types";
import { announcements, call, expect, openWorkspace, setupWorkspace, test } from "./harness";

const FORM = { name: "North Field Team", organization: "County Board", cloud_url: "https://127.0.0.1:1" };

/** The analytics events the page sent, as the service received them. */
function telemetryEvents(page: Page): { name: string; properties: Record<string, unknown> }[] {
  const sent: { name: string; properties: Record<string, unknown> }[] = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname === "/v1/desktop/telemetry") {
      sent.push(request.postDataJSON());
    }
  });
  return sent;
}

const cloudEvents = (sent: { name: string; properties: Record<string, unknown> }[]) =>
  sent.filter((e) => e.properties.feature === "cloud_workspace").map((e) => `${e.name}:${e.properties.action ?? ""}`);

async function fillDrawer(page: Page, form: typeof FORM) {
  await page.getByLabel("Workspace name").fill(form.name);
  await page.getByLabel("Organization").fill(form.organization);
  await page.getByLabel("HTTPS address").fill(form.cloud_url);
}

const drawerValues = (page: Page) =>
  Promise.all(["Workspace name", "Organization", "HTTPS address"].map((label) => page.getByLabel(label).inputValue()));

test("offer: the cards, one view event per showing, a connection that gets no answer keeps the drawer, contact", async ({ service, openPages }) => {
  await setupWorkspace(service, { telemetry: "enabled" });
  const app = await openPages();
  const { page } = app;
  const sent = telemetryEvents(page);
  await openWorkspace(app, "cloud");
  expect(await page.locator(".capability-card h2").allTextContents()).toEqual([
    "Managed AI assistant", "Connected field teams", "Realtime command center",
    "Managed offsite recovery", "Controlled synchronization", "Election-day support",
  ]);
  expect(await page.locator(".connected-clouds").count()).toBe(0);
  await expect.poll(() => cloudEvents(sent)).toEqual(["cloud_offer_viewed:"]);

  await page.getByRole("button", { name: "Connect existing" }).click();
  await fillDrawer(page, FORM);
  await app.screenshot("cloud-connect-drawer");
  // Cancel closes the drawer; the typed values are still there when it opens again.
  await page.getByRole("button", { name: "Cancel" }).click();
  expect(await page.locator(".connect-drawer").count()).toBe(0);
  await page.getByRole("button", { name: "Connect existing" }).click();
  expect(await drawerValues(page)).toEqual([FORM.name, FORM.organization, FORM.cloud_url]);

  const submit = page.locator(".connect-drawer button[type=submit]");
  await submit.click();
  const message = "Tovana Cloud did not respond within five seconds.";
  await expect.poll(() => page.locator(".connect-drawer .notice--error").textContent()).toBe(message);
  expect(await page.locator(".cloud-page > .notice--error").textContent()).toBe(message);
  expect(await drawerValues(page)).toEqual([FORM.name, FORM.organization, FORM.cloud_url]);
  expect(await submit.textContent()).toBe("Verify and connect");
  await app.screenshot("cloud-connect-failed");

  // The scrim closes the drawer too.
  await page.getByRole("button", { name: "Close" }).click({ position: { x: 20, y: 300 } });
  expect(await page.locator(".connect-drawer").count()).toBe(0);
  await page.getByRole("button", { name: "Contact Quenmarro" }).click();
  await expect.poll(async () => (await app.invokes()).filter((i) => i.command === "plugin:opener|open_url").map((i) => i.args.url)).toEqual([
    "mailto:cloud@quenmarro.com?subject=Tovana%20Cloud",
  ]);

  // Showing the page again is a new view.
  await openWorkspace(app, "overview");
  await openWorkspace(app, "cloud");
  await expect.poll(() => cloudEvents(sent)).toEqual([
    "cloud_offer_viewed:", "cloud_cta_clicked:connect", "cloud_cta_clicked:connect", "cloud_cta_clicked:contact", "cloud_offer_viewed:",
  ]);
  await app.screenshot("cloud-offer");
  // the refused connection is the only failed request the browser logged
  expect(app.errors.filter((e) => !e.includes("status of 502"))).toEqual([]);
});

// A connection that succeeds needs a cloud address the service trusts. The service checks it with
// the system's certificate bundle, so these tests run it in a mount namespace of its own where a
// bundle holding a throwaway authority is mounted over the system's.
const SYSTEM_BUNDLE = (() => {
  try {
    return execFileSync("curl-config", ["--ca"], { encoding: "utf8" }).trim() || "/etc/ssl/certs/ca-certificates.crt";
  } catch {
    return "/etc/ssl/certs/ca-certificates.crt";
  }
})();
const NAMESPACE_PROBLEM = (() => {
  try {
    execFileSync("unshare", ["-m", "sh", "-c", `mount --bind /dev/null "$1"`, "probe", SYSTEM_BUNDLE], { stdio: "pipe" });
    return "";
  } catch (failure) {
    return String((failure as { stderr?: Buffer }).stderr ?? failure).trim();
  }
})();
if (NAMESPACE_PROBLEM) {
  console.warn(`cloud connection tests skipped: no private mount namespace here (unshare -m: ${NAMESPACE_PROBLEM})`);
}

describe.skipIf(NAMESPACE_PROBLEM !== "")("with a trusted cloud instance", () => {
  let server: Server;
  let address = "";
  let manifestStatus = 200;
  let certs = "";
  let bundle = "";

  beforeAll(async () => {
    certs = mkdtempSync(join(tmpdir(), "tovana-cloud-ca-"));
    bundle = join(certs, "bundle.pem");
    const ssl = (...args: string[]) => execFileSync("openssl", args, { cwd: certs, stdio: "pipe" });
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tovana Test Authority",
      "-keyout", "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "host.key", "-out", "host.csr");
    writeFileSync(join(certs, "host.ext"), "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    ssl("x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
      "-extfile", "host.ext", "-out", "host.pem");
    writeFileSync(bundle, readFileSync(join(certs, "ca.pem")));

    server = createServer({ key: readFileSync(join(certs, "host.key")), cert: readFileSync(join(certs, "host.pem")) }, (req, res) => {
      if (req.url !== "/.well-known/tovana.json" || manifestStatus !== 200) {
        res.writeHead(req.url === "/.well-known/tovana.json" ? manifestStatus : 404).end();
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" }).end(
        JSON.stringify({ schema_version: 1, product: "tovana-cloud", launch_path: "/workspace", connection_mode: "external-browser", desktop_data_sync: "none" }),
      );
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    address = `https://127.0.0.1:${(server.address() as { port: number }).port}`;
  });
  afterAll(async () => {
    await new Promise((resolve) => server?.close(resolve));
    if (certs) rmSync(certs, { recursive: true, force: true });
  });

  test.override("serviceOptions", () => ({
    wrap: ["unshare", "-m", "sh", "-c", `mount --bind "$1" "$2" && exec "$3"`, "tovana-service", bundle, SYSTEM_BUNDLE],
  }));

  test("connect verifies the address; a profile removed from the list only after a yes", async ({ service, openPages }) => {
    manifestStatus = 200;
    await setupWorkspace(service);
    const app = await openPages({ dialogs: { confirm: [false, true] } });
    const { page } = app;
    await openWorkspace(app, "cloud");
    const said = await announcements(page.locator(".cloud-page").getByRole("status"));
    await page.getByRole("button", { name: "Connect existing" }).click();
    await fillDrawer(page, { ...FORM, cloud_url: address });
    await page.getByRole("button", { name: "Verify and connect" }).click();
    await expect.poll(() => page.locator(".notice--success").textContent()).toBe(
      "North Field Team was verified and connected. No local records were transferred.",
    );
    expect(await page.locator(".connect-drawer").count()).toBe(0);
    expect(await page.locator(".cloud-profile").innerText()).toBe(`North Field Team\n${address} · verified\nUse`);
    // the drawer starts empty after a connection
    await page.getByRole("button", { name: "Connect existing" }).click();
    expect(await drawerValues(page)).toEqual(["", "", ""]);
    await page.getByRole("button", { name: "Cancel" }).click();
    await app.screenshot("cloud-offer-connected");

    const deletes: string[] = [];
    page.on("request", (r) => r.method() === "DELETE" && deletes.push(r.url()));
    const remove = page.getByRole("button", { name: "Remove North Field Team" });
    await remove.click();
    await expect.poll(async () => (await app.commands()).filter((c) => c === "plugin:dialog|confirm").length).toBe(1);
    expect((await app.invokes()).find((i) => i.command === "plugin:dialog|confirm")?.args).toEqual({
      message: "Remove North Field Team from this computer? No cloud or local records will be deleted.",
    });
    expect(deletes).toEqual([]);
    expect(await page.locator(".cloud-profile").count()).toBe(1);

    await remove.click();
    await expect.poll(() => page.locator(".notice--success").textContent()).toBe("North Field Team was removed from this computer.");
    expect(await said()).toEqual([
      "North Field Team was verified and connected. No local records were transferred.",
      "North Field Team was removed from this computer.",
    ]);
    expect(deletes).toHaveLength(1);
    expect(await page.locator(".connected-clouds").count()).toBe(0);
    const bootstrap = await call<BootstrapResponse>(service, "GET", "/v1/desktop/bootstrap");
    expect(bootstrap.profiles.filter((p) => p.kind === "cloud")).toEqual([]);
    expect(app.errors).toEqual([]);
  });

  test("hand-off: open re-checks first, a failed check opens nothing, return to local, remove after a yes", async ({ service, openPages }) => {
    manifestStatus = 200;
    await setupWorkspace(service, { telemetry: "enabled" });
    const profile = await call<Profile>(service, "POST", "/v1/desktop/profiles", { ...FORM, cloud_url: address });
    const app = await openPages({ dialogs: { confirm: [false, true] } });
    const { page } = app;
    const sent = telemetryEvents(page);
    await openWorkspace(app, "cloud");
    await page.getByRole("button", { name: "Use" }).click();
    await page.locator(".cloud-handoff").waitFor();
    expect(await page.locator(".page-heading--cloud h1").textContent()).toBe("North Field Team");
    expect(await page.locator(".cloud-health").textContent()).toBe("Verified");
    expect(await page.locator(".cloud-address").textContent()).toBe(address);

    await page.getByRole("button", { name: "Open Cloud workspace" }).click();
    await expect.poll(() => page.locator(".notice--success").textContent()).toBe("North Field Team is available. No local records were transferred.");
    const opened = async () => (await app.invokes()).filter((i) => i.command === "plugin:opener|open_url").map((i) => i.args.url);
    await expect.poll(opened).toEqual([`${address}/workspace`]);
    await expect.poll(() => cloudEvents(sent)).toContain("cloud_cta_clicked:open");
    await app.screenshot("cloud-handoff");

    // The instance stops answering: the check's message, the badge after the refresh, nothing opened.
    manifestStatus = 503;
    await page.getByRole("button", { name: "Open Cloud workspace" }).click();
    await expect.poll(() => page.locator(".notice--error").textContent()).toBe("Tovana Cloud returned status 503.");
    await expect.poll(() => page.locator(".cloud-health").textContent()).toBe("Recheck required");
    expect(await page.locator(".notice--success").count()).toBe(0);
    expect(await opened()).toHaveLength(1);
    expect(cloudEvents(sent).filter((e) => e === "cloud_cta_clicked:open")).toHaveLength(1);
    await app.screenshot("cloud-handoff-failed");

    await page.getByRole("button", { name: "Return to Local" }).click();
    await expect.poll(() => page.locator("main.app-content").getAttribute("data-page")).toBe("overview");
    manifestStatus = 200;
    await call(service, "PUT", "/v1/desktop/profiles/active", { profile_id: profile.id });
    await page.reload();
    await page.locator(".cloud-handoff").waitFor();

    const removeButton = page.getByRole("button", { name: "Remove profile" });
    await removeButton.click();
    await expect.poll(async () => (await app.commands()).filter((c) => c === "plugin:dialog|confirm").length).toBe(1);
    expect((await call<BootstrapResponse>(service, "GET", "/v1/desktop/bootstrap")).active_profile?.id).toBe(profile.id);
    await removeButton.click();
    await expect.poll(async () => (await call<BootstrapResponse>(service, "GET", "/v1/desktop/bootstrap")).profiles.length).toBe(1);
    await expect.poll(() => page.locator("main.app-content").getAttribute("data-page")).toBe("overview");
    expect(app.errors.filter((e) => !e.includes("status of 502"))).toEqual([]);
  });
});
