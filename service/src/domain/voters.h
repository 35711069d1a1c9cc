// The write side of the voter register: registration-number normalisation, input cleaning, the
// change list of an edit, and creating, reading and updating one voter (each with its audit row).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "domain/audit.h"
#include "domain/voter_record.h"
#include "storage/local_context.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::domain {

// Trimmed (Unicode White_Space), ASCII white space removed throughout, simple upper case.
std::string normalizeRegnum(std::string_view regnum);

// The cleaned copy of the input, or the first failing check's message.
Result<VoterInput> cleanVoterInput(VoterInput in);

// JSON keys of the fields that differ (byte comparison): text fields in column order, then "age".
std::vector<std::string> changedVoterFields(const VoterFields& stored, const VoterInput& cleaned);

Result<Voter> CreateVoter(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                          std::string_view source, const VoterInput& in);
Result<Voter> GetVoter(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                       std::string_view voterID);
// Replaces all 21 fields; writes nothing (no audit row, no new "updated_at") when nothing changed.
Result<Voter> UpdateVoter(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                          std::string_view voterID, std::string_view source, const VoterInput& in);

// For callers that already hold a transaction (the import job). `in` must be cleaned.
// insertVoter issues one INSERT; a duplicate normalised number gives errDuplicateRegnum.
Status insertVoter(storage::Conn& tx, std::string_view voterID, std::string_view profileID, const VoterInput& in,
                   Instant now);
// Reads one voter of the profile inside the caller's transaction ("voter was not found" when absent).
Result<Voter> getVoterTx(storage::Conn& tx, std::string_view profileID, std::string_view voterID);
// Replaces the 21 fields of a stored voter inside the caller's transaction; errDuplicateRegnum as above.
Status updateVoterTx(storage::Conn& tx, std::string_view profileID, std::string_view voterID, const VoterInput& in,
                     Instant now);

extern const Sentinel errDuplicateRegnum;  // "a voter with this registration number already exists"

}  // namespace tovana::domain
