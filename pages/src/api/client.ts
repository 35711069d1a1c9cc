// LocalApiClient: every call the pages make to the local service, one operation each.
import { queryString, requestFile, requestJson, type ApiRuntime } from "./request";
import type {
  AuditFilters,
  AuditPage,
  BackupInfo,
  BootstrapResponse,
  CloudProfileRequest,
  Election,
  ElectionStatus,
  ImportJob,
  ImportMode,
  ImportStrategy,
  ItemList,
  Profile,
  ReportSummary,
  SetupRequest,
  SetupResponse,
  TelemetryPreference,
  TelemetryStatus,
  TurnoutSummary,
  Voter,
  VoterFilters,
  VoterInput,
  VoterOptions,
  VoterPage,
  WorkspaceSummary,
} from "./types";

const json = (value: unknown): string => JSON.stringify(value);

export function LocalApiClient(runtime: ApiRuntime) {
  const get = <T>(path: string) => requestJson<T>(runtime, path);
  const send = <T>(method: string, path: string, body?: unknown) =>
    requestJson<T>(runtime, path, body === undefined ? { method } : { method, body: json(body) });

  return {
    bootstrap: () => get<BootstrapResponse>("/v1/desktop/bootstrap"),
    setup: (request: SetupRequest) => send<SetupResponse>("POST", "/v1/desktop/setup", request),
    unlock: (email: string, password: string) =>
      send<BootstrapResponse>("POST", "/v1/desktop/unlock", { email, password }),
    migrate: (email: string, password: string) =>
      send<BootstrapResponse>("POST", "/v1/desktop/migrate", { email, password }),
    lock: () => send<void>("POST", "/v1/desktop/lock"),
    summary: () => get<WorkspaceSummary>("/v1/desktop/summary"),

    voters: (filters: VoterFilters = {}) => get<VoterPage>(`/v1/desktop/voters${queryString(filters)}`),
    voterOptions: () => get<VoterOptions>("/v1/desktop/voters/options"),
    voter: (id: string) => get<Voter>(`/v1/desktop/voters/${id}`),
    createVoter: (form: VoterInput) => send<Voter>("POST", "/v1/desktop/voters", form),
    updateVoter: (id: string, form: VoterInput) => send<Voter>("PUT", `/v1/desktop/voters/${id}`, form),
    exportVoters: (filters: VoterFilters = {}) =>
      requestFile(runtime, `/v1/desktop/voters/export.xlsx${queryString(filters)}`),

    importTemplate: () => requestFile(runtime, "/v1/desktop/imports/template.xlsx"),
    startImport: (file: Blob, mode: ImportMode, strategy: ImportStrategy) => {
      const form = new FormData();
      form.append("file", file, file instanceof File ? file.name : "import.xlsx");
      form.append("mode", mode);
      form.append("strategy", strategy);
      return requestJson<ImportJob>(runtime, "/v1/desktop/imports", { method: "POST", body: form });
    },
    imports: () => get<ItemList<ImportJob>>("/v1/desktop/imports"),
    importJob: (id: string) => get<ImportJob>(`/v1/desktop/imports/${id}`),

    elections: () => get<ItemList<Election>>("/v1/desktop/elections"),
    createElection: (name: string, date: string) =>
      send<Election>("POST", "/v1/desktop/elections", { name, election_date: date }),
    setElectionStatus: (id: string, status: ElectionStatus) =>
      send<Election>("PUT", `/v1/desktop/elections/${id}/status`, { status }),
    turnout: (id: string) => get<TurnoutSummary>(`/v1/desktop/elections/${id}/turnout`),
    markVoter: (id: string, voterId: string) =>
      send<TurnoutSummary>("POST", `/v1/desktop/elections/${id}/voters/${voterId}/mark`),
    unmarkVoter: (id: string, voterId: string, reason: string) =>
      send<TurnoutSummary>("DELETE", `/v1/desktop/elections/${id}/voters/${voterId}/mark`, { reason }),

    report: (type: string, filters: VoterFilters = {}) =>
      get<ReportSummary>(`/v1/desktop/reports/summary${queryString({ type, ...filters })}`),
    exportReport: (type: string, filters: VoterFilters = {}) =>
      requestFile(runtime, `/v1/desktop/reports/export.xlsx${queryString({ type, ...filters })}`),
    audit: (filters: AuditFilters = {}) =>
      get<AuditPage>(`/v1/desktop/audit${queryString({ page_size: 25, ...filters })}`),

    createBackup: (destination: string) => send<BackupInfo>("POST", "/v1/desktop/backups", { destination }),
    inspectBackup: (source: string, password: string) =>
      send<BackupInfo>("POST", "/v1/desktop/restores/inspect", { source, password }),
    restoreBackup: (source: string, password: string) =>
      send<BootstrapResponse>("POST", "/v1/desktop/restores", { source, password, confirmed: true }),

    addCloudProfile: (form: CloudProfileRequest) => send<Profile>("POST", "/v1/desktop/profiles", form),
    activateProfile: (id: string) => send<Profile>("PUT", "/v1/desktop/profiles/active", { profile_id: id }),
    checkCloudProfile: (id: string) => send<Profile>("POST", `/v1/desktop/profiles/${id}/check`),
    removeCloudProfile: (id: string) => send<void>("DELETE", `/v1/desktop/profiles/${id}`),

    setTelemetry: (choice: Exclude<TelemetryPreference, "undecided">) =>
      send<void>("PUT", "/v1/desktop/privacy", { telemetry: choice }),
    telemetryStatus: () => get<TelemetryStatus>("/v1/desktop/telemetry/status"),
    queueTelemetry: (name: string, properties: Record<string, unknown>) =>
      send<{ queued: boolean }>("POST", "/v1/desktop/telemetry", { name, properties }),
  };
}

export type LocalApiClient = ReturnType<typeof LocalApiClient>;
