import type { Page, Request } from "playwright-core";
import type { AuditPage, SetupRequest } from "../../src/api/types";
import {
  ADMIN,
  bootstrap,
  call,
  expect,
  lockWorkspace,
  seedVoters,
  test,
  unlockWorkspace,
  type OpenPages,
} from "./harness";

const PASSWORD = "Correct-horse-42";

const stepHeader = (page: Page) => page.locator(".setup-progress-header > span").first().textContent();
const errorText = (page: Page) => page.locator(".setup-actions .form-error").textContent();
const primary = (page: Page) => page.locator(".setup-actions .button--primary");
const onWorkspace = (page: Page) => page.locator("main[data-screen=workspace]").count();
// The password's label also holds its hint; "Password" alone would find the confirmation too.
const field = (page: Page, label: string) => page.getByLabel(label === "Password" ? /^Password/ : label);

interface Answers {
  organization: string;
  workspace: string;
  scope: string;
  municipality?: boolean;
  divisionKey?: string;
  adminName: string;
  email: string;
  password: string;
  analytics?: boolean;
}

const answers: Answers = {
  organization: "Northfield Electoral Office",
  workspace: "Northfield Register",
  scope: "Northfield",
  adminName: "Ada Clerk",
  email: ADMIN.email,
  password: PASSWORD,
};

async function fillStep1(page: Page, a: Answers) {
  await page.getByLabel("Organization").fill(a.organization);
  await page.getByLabel("Workspace name").fill(a.workspace);
  if (a.municipality) await page.getByRole("radio", { name: "Municipality" }).click();
  await page.getByLabel(a.municipality ? "Municipality name" : "Division name").fill(a.scope);
  if (a.divisionKey) await page.getByLabel("Division key").fill(a.divisionKey);
}

async function fillStep2(page: Page, a: Answers) {
  await page.getByLabel("Full name").fill(a.adminName);
  await page.getByLabel("Email address").fill(a.email);
  await field(page, "Password").fill(a.password);
  await page.getByLabel("Confirm password").fill(a.password);
}

/** Walks from the welcome panel to the review step. */
async function walkToReview(page: Page, a: Answers = answers) {
  await primary(page).click();
  await fillStep1(page, a);
  await primary(page).click();
  await fillStep2(page, a);
  await primary(page).click();
  if (a.analytics) await page.getByRole("button", { name: /Share anonymous product analytics/ }).click();
  await primary(page).click();
  await expect.poll(() => stepHeader(page)).toBe("Step 5 of 5 Review");
}

/** Opens the pages and waits for the wizard, so later routes see only the wizard's own requests. */
async function openWizard(openPages: (o?: object) => Promise<OpenPages>) {
  const app = await openPages();
  await expect.poll(() => stepHeader(app.page)).toBe("Step 1 of 5 Welcome");
  return app;
}

function setupBodies(page: Page): SetupRequest[] {
  const bodies: SetupRequest[] = [];
  page.on("request", (request: Request) => {
    if (request.method() === "POST" && request.url().endsWith("/v1/desktop/setup")) bodies.push(request.postDataJSON());
  });
  return bodies;
}

test("the whole wizard creates the workspace the user described", async ({ service, openPages }) => {
  const app = await openPages();
  const { page } = app;
  await expect.poll(() => stepHeader(page)).toBe("Step 1 of 5 Welcome");
  expect(await page.locator(".setup-progress").getAttribute("aria-label")).toBe("20% complete");
  expect(await page.locator(".setup-actions .button--secondary").count()).toBe(0);
  await app.screenshot("setup-step-1-welcome");

  await primary(page).click();
  expect(await page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("Example campaign or committee");
  await fillStep1(page, { ...answers, organization: "Riverside County Board", workspace: "Riverside Operations", scope: "Riverside" });
  // Switching the scope relabels the name field and keeps what was typed.
  await page.getByRole("radio", { name: "Municipality" }).click();
  expect(await page.getByLabel("Municipality name").inputValue()).toBe("Riverside");
  await page.getByLabel("Division key").fill("01fg");
  await app.screenshot("setup-step-2-workspace");

  await primary(page).click();
  await fillStep2(page, { ...answers, adminName: "Ada Clerk", email: "clerk@example.org" });
  await app.screenshot("setup-step-3-administrator");

  await primary(page).click();
  expect(await page.locator(".choice-row.is-selected strong").textContent()).toBe("Do not share analytics");
  await page.getByRole("button", { name: /Share anonymous product analytics/ }).click();
  expect(await page.locator(".choice-row.is-selected strong").textContent()).toBe("Share anonymous product analytics");
  await app.screenshot("setup-step-4-privacy");
  // the cards end where the form's actions end, at every width
  for (const width of [1280, 1024, 760]) {
    await page.setViewportSize({ width, height: 700 });
    const right = (selector: string) => page.locator(selector).evaluate((e) => Math.round(e.getBoundingClientRect().right));
    expect(await right(".choice-list"), `at ${width} px`).toBe(await right(".setup-actions"));
  }

  await primary(page).click();
  const review = await page.locator(".review-list div").evaluateAll((rows) =>
    rows.map((row) => [row.querySelector("dt")!.textContent, row.querySelector("dd")!.textContent]),
  );
  expect(review).toEqual([
    ["Organization", "Riverside County Board"],
    ["Workspace", "Riverside Operations"],
    ["Electoral area", "Riverside Municipality"],
    ["Administrator", "Ada Clerk"],
    ["Analytics", "Anonymous analytics enabled"],
  ]);
  expect(await page.locator(".setup-progress").getAttribute("aria-label")).toBe("100% complete");
  await app.screenshot("setup-step-5-review");

  const bodies = setupBodies(page);
  // The overview's first loads are awaited: locking the workspace under them later would refuse them.
  const answered = (path: string) => page.waitForResponse((r) => new URL(r.url()).pathname === path);
  const overviewLoads = Promise.all([answered("/v1/desktop/summary"), answered("/v1/desktop/telemetry")]);
  await primary(page).click();
  await expect.poll(() => onWorkspace(page)).toBe(1);
  await overviewLoads;
  expect(bodies).toHaveLength(1);
  const { idempotency_key: key, ...body } = bodies[0];
  expect(key).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  expect(body).toEqual({
    organization: "Riverside County Board",
    workspace_name: "Riverside Operations",
    scope_type: "municipality",
    scope_name: "Riverside",
    division_key: "01fg",
    admin_name: "Ada Clerk",
    admin_email: "clerk@example.org",
    admin_password: PASSWORD,
    telemetry: "enabled",
  });

  // What the service made of it.
  const boot = await bootstrap(service);
  expect(boot).toMatchObject({ setup_complete: true, vault_state: "unlocked", telemetry: "enabled" });
  expect(boot.active_profile).toMatchObject({
    kind: "local",
    name: "Riverside Operations",
    organization: "Riverside County Board",
    scope_type: "municipality",
    scope_name: "Riverside",
    division_key: "01fg",
  });
  await seedVoters(service, [{}]);
  const audit = await call<AuditPage>(service, "GET", "/v1/desktop/audit");
  expect(audit.items[0].actor_name).toBe("Ada Clerk");
  await lockWorkspace(service);
  await unlockWorkspace(service, "clerk@example.org", PASSWORD);
  expect(app.errors).toEqual([]);
});

test("each rule stops the user on its step with its message, and typing clears it", async ({ openPages }) => {
  const { page } = await openPages();
  const rows: [step: 1 | 2, field: string, value: string, good: string, message: string][] = [
    [1, "Organization", " A ", answers.organization, "Enter the organization name."],
    [1, "Workspace name", "", answers.workspace, "Enter a workspace name."],
    [1, "Division name", "N", answers.scope, "Enter the electoral area name."],
    [2, "Full name", "  ", answers.adminName, "Enter the administrator name."],
    [2, "Email address", "clerk@localhost", answers.email, "Enter a valid email address."],
    [2, "Email address", "clerk@@example.org", answers.email, "Enter a valid email address."],
    [2, "Password", "Short-pw-1", PASSWORD, "Use at least 12 characters for the password."],
    [2, "Password", "lower-case-only-42", PASSWORD, "Use both uppercase and lowercase letters in the password."],
    [2, "Password", "NoSymbolsHere42", PASSWORD, "Add a number and a symbol to the password."],
    [2, "Password", "No-Digits-Here!", PASSWORD, "Add a number and a symbol to the password."],
    [2, "Confirm password", "Correct-horse-43", PASSWORD, "The passwords do not match."],
    [2, "Password", "Correct-horse-43", PASSWORD, "The passwords do not match."],
  ];
  const headers = { 1: "Step 2 of 5 Workspace", 2: "Step 3 of 5 Administrator" };

  await primary(page).click();
  await fillStep1(page, answers);
  for (const [step, name, value, good, message] of rows) {
    if (step === 2 && (await stepHeader(page)) !== headers[2]) {
      await primary(page).click();
      await fillStep2(page, answers);
    }
    await field(page, name).fill(value);
    await primary(page).click();
    expect([name, value, await errorText(page), await stepHeader(page)]).toEqual([name, value, message, headers[step]]);
    await field(page, name).fill(good);
    expect(await errorText(page)).toBe("");
  }
  await primary(page).click();
  await expect.poll(() => stepHeader(page)).toBe("Step 4 of 5 Privacy");
});

test("a refused set-up keeps the review, the form and the key; a failing re-read does not hide the refusal", async ({
  service,
  openPages,
}) => {
  const app = await openWizard(openPages);
  const { page } = app;
  const bodies = setupBodies(page);
  let failedReads = 0;
  await page.route(`${service.baseUrl}/v1/desktop/bootstrap`, (route) => {
    failedReads += 1;
    return route.abort();
  });
  // Twelve UTF-16 code units, eight characters: the wizard lets it pass, the service does not.
  await walkToReview(page, { ...answers, password: "Aa1!\u{1F600}\u{1F600}\u{1F600}\u{1F600}" });
  await primary(page).click();
  await expect.poll(() => errorText(page)).toBe("administrator password must contain at least 12 characters");
  expect(await stepHeader(page)).toBe("Step 5 of 5 Review");
  expect(await primary(page).textContent()).toBe("Create workspace");
  expect(await primary(page).isEnabled()).toBe(true);
  expect(failedReads).toBe(1);
  await app.screenshot("setup-refused");

  await page.unroute(`${service.baseUrl}/v1/desktop/bootstrap`);
  await page.getByRole("button", { name: "Back" }).click();
  await page.getByRole("button", { name: "Back" }).click();
  expect(await page.getByLabel("Email address").inputValue()).toBe(answers.email);
  await field(page, "Password").fill(PASSWORD);
  await page.getByLabel("Confirm password").fill(PASSWORD);
  await primary(page).click();
  await primary(page).click();
  await primary(page).click();
  await expect.poll(() => onWorkspace(page)).toBe(1);
  expect(bodies.map((b) => b.admin_password.length)).toEqual([12, PASSWORD.length]);
  expect(bodies[1].idempotency_key).toBe(bodies[0].idempotency_key);
});

test.for([
  ["the re-read finds the set-up done", false],
  ["the re-read fails too: the retry with the same key is answered as already configured", true],
] as const)("a set-up whose answer is lost ends on the workspace: %s", async ([, rereadFails], { service, openPages }) => {
  const { page } = await openWizard(openPages);
  const bodies = setupBodies(page);
  let lost = false;
  await page.route(`${service.baseUrl}/v1/desktop/setup`, async (route) => {
    if (lost || route.request().method() !== "POST") return route.continue();
    lost = true;
    // The service takes the set-up; its answer never reaches the page.
    await route.fetch();
    return route.abort();
  });
  if (rereadFails) {
    await page.route(`${service.baseUrl}/v1/desktop/bootstrap`, (route) => route.abort(), { times: 1 });
  }
  await walkToReview(page);
  await primary(page).click();

  if (rereadFails) {
    await expect.poll(() => errorText(page)).not.toBe("");
    expect(await onWorkspace(page)).toBe(0);
    const retry = page.waitForResponse((r) => r.url().endsWith("/v1/desktop/setup") && r.request().method() === "POST");
    await primary(page).click();
    const answer = await retry;
    expect([answer.status(), (await answer.json()).error]).toEqual([409, "desktop installation is already configured"]);
  }
  await expect.poll(() => onWorkspace(page)).toBe(1);
  expect(new Set(bodies.map((b) => b.idempotency_key)).size).toBe(1);
  expect(bodies).toHaveLength(rereadFails ? 2 : 1);
  expect((await bootstrap(service)).setup_complete).toBe(true);
});
