// The records the local service sends and takes, as the pages see them in JSON.

export type RuntimeStatus = "starting" | "ready" | "failed";

/** The desktop program's runtime snapshot (desktop_runtime). */
export interface Runtime {
  status: RuntimeStatus;
  base_url: string;
  token: string;
  version: string;
  error: string;
  error_code: string;
}

export type VaultState = "unconfigured" | "locked" | "unlocked" | "migration_required";
export type TelemetryPreference = "undecided" | "enabled" | "disabled";

export interface Profile {
  id: string;
  kind: "local" | "cloud";
  name: string;
  organization: string;
  scope_type?: string;
  scope_name?: string;
  division_key?: string;
  cloud_url?: string;
  launch_path?: string;
  launch_url?: string;
  active: boolean;
  connection_ok?: boolean;
  last_checked_at: string;
  created_at: string;
}

export interface BootstrapResponse {
  setup_complete: boolean;
  vault_state: VaultState;
  installation_id?: string;
  telemetry: TelemetryPreference;
  profiles: Profile[];
  active_profile?: Profile;
}

export interface SetupRequest {
  idempotency_key: string;
  organization: string;
  workspace_name: string;
  scope_type: "division" | "municipality";
  scope_name: string;
  division_key: string;
  admin_name: string;
  admin_email: string;
  admin_password: string;
  telemetry: "enabled" | "disabled";
}

export interface SetupResponse {
  installation_id: string;
  workspace: Profile;
  admin_id: string;
  telemetry: string;
}

/** The 21 editable voter fields (the voter form and the create and update bodies). */
export interface VoterInput {
  regnum: string;
  regDate: string;
  pa: string;
  division: string;
  lastName: string;
  firstName: string;
  middleName: string;
  otherName: string;
  houseNo: string;
  street: string;
  dStreet: string;
  birthDate: string;
  age: number;
  doc_type: string;
  occupation: string;
  workplace: string;
  gender: string;
  vote_pref: string;
  tel: string;
  zone: string;
  street_capt: string;
}

export interface Voter extends VoterInput {
  id: string;
  active: boolean;
  marked: boolean;
  created_at: string;
  updated_at: string;
}

/** Query filters of the voter list and the voter export; empty and undefined mean no filter. */
export interface VoterFilters {
  q?: string;
  pa?: string;
  zone?: string;
  gender?: string;
  vote_pref?: string;
  birth_month?: number | string;
  birth_day?: number | string;
  election_id?: string;
  vote_status?: "" | "marked" | "unmarked";
  page?: number;
  page_size?: number;
}

export interface VoterPage {
  items: Voter[];
  page: number;
  page_size: number;
  total: number;
}

export interface VoterOptions {
  polling_areas: string[];
  zones: string[];
  genders: string[];
  vote_preferences: string[];
}

export type ElectionStatus = "draft" | "active" | "closed";

export interface Election {
  id: string;
  name: string;
  election_date: string;
  status: ElectionStatus;
  created_at: string;
  updated_at: string;
}

export interface TurnoutArea {
  pa: string;
  total: number;
  voted: number;
  remaining: number;
  percent: number;
}

export interface TurnoutSummary {
  election_id: string;
  total: number;
  voted: number;
  remaining: number;
  percent: number;
  areas: TurnoutArea[];
}

export interface WorkspaceSummary {
  voters: number;
  polling_areas: number;
  zones: number;
  elections: number;
  active_election?: Election;
}

export type ReportType = "voter_universe" | "polling_area" | "zone" | "vote_preference" | "birthday" | "turnout";

export interface ReportGroup {
  label: string;
  count: number;
  percent: number;
}

export interface ReportSummary {
  type: string;
  total: number;
  groups: ReportGroup[];
}

export interface AuditFilters {
  action?: string;
  actor?: string;
  entity_type?: string;
  from?: string;
  to?: string;
  page?: number;
  page_size?: number;
}

export interface AuditEntry {
  id: string;
  actor_name: string;
  action: string;
  entity_type: string;
  entity_id: string;
  source: string;
  /** null when the stored list could not be read. */
  changed_fields: string[] | null;
  summary: string;
  created_at: string;
}

export interface AuditPage {
  items: AuditEntry[];
  page: number;
  page_size: number;
  total: number;
}

export type ImportMode = "supplementary" | "master";
export type ImportStrategy = "skip" | "overwrite";
export type ImportStatus = "validating" | "processing" | "completed" | "completed_with_errors" | "failed";

export interface ImportIssue {
  id: string;
  row_number: number;
  regnum: string;
  field: string;
  severity: "error" | "warning";
  message: string;
}

export interface ImportJob {
  id: string;
  filename: string;
  mode: ImportMode;
  strategy: ImportStrategy;
  status: ImportStatus;
  total_rows: number;
  processed_rows: number;
  inserted_rows: number;
  updated_rows: number;
  skipped_rows: number;
  failed_rows: number;
  error_code?: string;
  started_at: string;
  completed_at?: string;
  issues?: ImportIssue[];
}

export interface BackupInfo {
  version: number;
  created_at: string;
  schema_version: number;
}

export interface CloudProfileRequest {
  name: string;
  organization: string;
  cloud_url: string;
}

export interface TelemetryStatus {
  preference: TelemetryPreference;
  queued: number;
}

export interface TelemetryEvent {
  name: string;
  properties: Record<string, unknown>;
}

export interface ItemList<T> {
  items: T[];
}
