// Drives a test's service over HTTP from the test process, so a test can start from any
// workspace state without clicking through the screens that lead there.
import type {
  BootstrapResponse,
  SetupRequest,
  SetupResponse,
  Voter,
  VoterInput,
} from "../../../src/api/types";
import type { LocalService } from "./service";

export async function call<T = unknown>(service: LocalService, method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(`${service.baseUrl}${path}`, {
    method,
    headers: { "Content-Type": "application/json", "X-Tovana-Bootstrap": service.token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return (text ? JSON.parse(text) : undefined) as T;
}

export const ADMIN = { email: "clerk@example.org", password: "correct horse battery" };

export function setupRequest(overrides: Partial<SetupRequest> = {}): SetupRequest {
  return {
    idempotency_key: `setup-${Math.random().toString(16).slice(2)}`,
    organization: "Northfield Electoral Office",
    workspace_name: "Northfield Register",
    scope_type: "division",
    scope_name: "Northfield",
    division_key: "NF-01",
    admin_name: "Ada Clerk",
    admin_email: ADMIN.email,
    admin_password: ADMIN.password,
    telemetry: "disabled",
    ...overrides,
  };
}

/** Sets the workspace up (it is unlocked afterwards). */
export function setupWorkspace(service: LocalService, overrides: Partial<SetupRequest> = {}) {
  return call<SetupResponse>(service, "POST", "/v1/desktop/setup", setupRequest(overrides));
}

export function lockWorkspace(service: LocalService) {
  return call<void>(service, "POST", "/v1/desktop/lock");
}

export function unlockWorkspace(service: LocalService, email = ADMIN.email, password = ADMIN.password) {
  return call<BootstrapResponse>(service, "POST", "/v1/desktop/unlock", { email, password });
}

export function bootstrap(service: LocalService) {
  return call<BootstrapResponse>(service, "GET", "/v1/desktop/bootstrap");
}

export function voterInput(overrides: Partial<VoterInput> = {}): VoterInput {
  return {
    regnum: "R-0001",
    regDate: "2024-02-01",
    pa: "PA 1",
    division: "Northfield",
    lastName: "Mensah",
    firstName: "Akosua",
    middleName: "",
    otherName: "",
    houseNo: "12",
    street: "Market Road",
    dStreet: "",
    birthDate: "1985-06-14",
    age: 0,
    doc_type: "National ID",
    occupation: "Teacher",
    workplace: "Northfield School",
    gender: "Female",
    vote_pref: "Undecided",
    tel: "0200000001",
    zone: "North",
    street_capt: "",
    ...overrides,
  };
}

/** Creates voters one by one (an unlocked workspace is needed); gives them back in order. */
export async function seedVoters(service: LocalService, voters: Partial<VoterInput>[]): Promise<Voter[]> {
  const created: Voter[] = [];
  for (const [i, v] of voters.entries()) {
    const regnum = v.regnum ?? `R-${String(i + 1).padStart(4, "0")}`;
    created.push(await call<Voter>(service, "POST", "/v1/desktop/voters", voterInput({ ...v, regnum })));
  }
  return created;
}
