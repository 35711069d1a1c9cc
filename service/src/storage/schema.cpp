// The workspace schema, version by version.
#include "storage/schema.h"

namespace tovana::storage {

const char* const kSchemaText1 = R"SQL(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS installations (
  id TEXT PRIMARY KEY,
  telemetry_preference TEXT NOT NULL CHECK (telemetry_preference IN ('undecided', 'enabled', 'disabled')),
  setup_complete INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY,
  installation_id TEXT NOT NULL REFERENCES installations(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('local', 'cloud')),
  name TEXT NOT NULL,
  organization TEXT NOT NULL,
  scope_type TEXT NOT NULL DEFAULT '',
  scope_name TEXT NOT NULL DEFAULT '',
  division_key TEXT NOT NULL DEFAULT '',
  cloud_url TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 0,
  connection_ok INTEGER NOT NULL DEFAULT 0,
  last_checked_at TEXT,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS profiles_one_active ON profiles(active) WHERE active = 1;
CREATE UNIQUE INDEX IF NOT EXISTS profiles_cloud_url ON profiles(cloud_url) WHERE cloud_url != '';
CREATE TABLE IF NOT EXISTS administrators (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  email TEXT NOT NULL COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'admin',
  created_at TEXT NOT NULL,
  UNIQUE(profile_id, email)
);
CREATE TABLE IF NOT EXISTS setup_requests (
  idempotency_key TEXT PRIMARY KEY,
  response_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS telemetry_events (
  id TEXT PRIMARY KEY,
  installation_id TEXT NOT NULL REFERENCES installations(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  properties_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS telemetry_events_queue ON telemetry_events(status, created_at);
)SQL";

// Version 2 adds the register and election tables, again safe to run repeatedly.
// UNIQUE(profile_id, regnum_normalized) lets a registration number appear once per profile in its
// normalized form, while regnum keeps the text as given. Every voter index begins with profile_id,
// so lookups by name, pa, zone, preference or birth date stay within one profile.
// elections_one_active allows one 'active' election per profile beside any number of draft or
// closed ones. election_voter_status holds at most one mark per voter and election, while
// vote_events records every marked and unmarked action. Actor columns reference administrators
// without ON DELETE CASCADE.
const char* const kSchemaText2 = R"SQL(
CREATE TABLE IF NOT EXISTS voters (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  regnum TEXT NOT NULL,
  regnum_normalized TEXT NOT NULL,
  reg_date TEXT NOT NULL DEFAULT '',
  pa TEXT NOT NULL DEFAULT '',
  division TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  first_name TEXT NOT NULL DEFAULT '',
  middle_name TEXT NOT NULL DEFAULT '',
  other_name TEXT NOT NULL DEFAULT '',
  house_no TEXT NOT NULL DEFAULT '',
  street TEXT NOT NULL DEFAULT '',
  district_street TEXT NOT NULL DEFAULT '',
  birth_date TEXT NOT NULL DEFAULT '',
  age INTEGER NOT NULL DEFAULT 0,
  document_type TEXT NOT NULL DEFAULT '',
  occupation TEXT NOT NULL DEFAULT '',
  workplace TEXT NOT NULL DEFAULT '',
  gender TEXT NOT NULL DEFAULT '',
  vote_preference TEXT NOT NULL DEFAULT '',
  telephone TEXT NOT NULL DEFAULT '',
  zone TEXT NOT NULL DEFAULT '',
  street_captain TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(profile_id, regnum_normalized)
);
CREATE INDEX IF NOT EXISTS voters_names ON voters(profile_id, last_name, first_name);
CREATE INDEX IF NOT EXISTS voters_pa ON voters(profile_id, pa);
CREATE INDEX IF NOT EXISTS voters_zone ON voters(profile_id, zone);
CREATE INDEX IF NOT EXISTS voters_preference ON voters(profile_id, vote_preference);
CREATE INDEX IF NOT EXISTS voters_birth_date ON voters(profile_id, birth_date);
CREATE TABLE IF NOT EXISTS import_jobs (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  actor_admin_id TEXT NOT NULL REFERENCES administrators(id),
  filename TEXT NOT NULL,
  mode TEXT NOT NULL CHECK (mode IN ('supplementary', 'master')),
  strategy TEXT NOT NULL CHECK (strategy IN ('skip', 'overwrite')),
  status TEXT NOT NULL,
  total_rows INTEGER NOT NULL DEFAULT 0,
  processed_rows INTEGER NOT NULL DEFAULT 0,
  inserted_rows INTEGER NOT NULL DEFAULT 0,
  updated_rows INTEGER NOT NULL DEFAULT 0,
  skipped_rows INTEGER NOT NULL DEFAULT 0,
  failed_rows INTEGER NOT NULL DEFAULT 0,
  error_code TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  completed_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS import_jobs_started ON import_jobs(profile_id, started_at DESC);
CREATE TABLE IF NOT EXISTS import_issues (
  id TEXT PRIMARY KEY,
  import_job_id TEXT NOT NULL REFERENCES import_jobs(id) ON DELETE CASCADE,
  row_number INTEGER NOT NULL,
  regnum TEXT NOT NULL DEFAULT '',
  field TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL CHECK (severity IN ('warning', 'error')),
  message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS import_issues_job ON import_issues(import_job_id, row_number);
CREATE TABLE IF NOT EXISTS elections (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  election_date TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('draft', 'active', 'closed')),
  created_by TEXT NOT NULL REFERENCES administrators(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS elections_one_active ON elections(profile_id) WHERE status = 'active';
CREATE TABLE IF NOT EXISTS election_voter_status (
  election_id TEXT NOT NULL REFERENCES elections(id) ON DELETE CASCADE,
  voter_id TEXT NOT NULL REFERENCES voters(id) ON DELETE CASCADE,
  marked_at TEXT NOT NULL,
  marked_by TEXT NOT NULL REFERENCES administrators(id),
  source TEXT NOT NULL DEFAULT 'desktop',
  PRIMARY KEY(election_id, voter_id)
);
CREATE INDEX IF NOT EXISTS election_status_marked ON election_voter_status(election_id, marked_at);
CREATE TABLE IF NOT EXISTS vote_events (
  id TEXT PRIMARY KEY,
  election_id TEXT NOT NULL REFERENCES elections(id) ON DELETE CASCADE,
  voter_id TEXT NOT NULL REFERENCES voters(id) ON DELETE CASCADE,
  actor_admin_id TEXT NOT NULL REFERENCES administrators(id),
  action TEXT NOT NULL CHECK (action IN ('marked', 'unmarked')),
  reason TEXT NOT NULL DEFAULT '',
  occurred_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS vote_events_election ON vote_events(election_id, occurred_at DESC);
CREATE TABLE IF NOT EXISTS audit_entries (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  actor_admin_id TEXT NOT NULL REFERENCES administrators(id),
  action TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'desktop',
  changed_fields_json TEXT NOT NULL DEFAULT '[]',
  summary TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_entries_lookup ON audit_entries(profile_id, created_at DESC, action, entity_type);
)SQL";

// Version 3 adds one column to profiles. SQLite accepts ADD COLUMN with NOT NULL only when a
// non-null default is given, so existing rows receive ''. There is no IF NOT EXISTS guard here.
// Run against a profiles table that already has launch_path, the statement fails with a duplicate
// column error, so unlike the two texts above it must be applied only once per database.
const char* const kSchemaVersion3 = "ALTER TABLE profiles ADD COLUMN launch_path TEXT NOT NULL DEFAULT '';";

}  // namespace tovana::storage
