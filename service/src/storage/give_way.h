// The budget by which long work gives the connection to waiting callers: every bound on how long
// a statement, a step or a batch may keep the connection, with the reason for its size. A desk's
// mark beside any search, report, export, audit listing or import must be answered within a
// quarter of a second, so no one holding of the connection may last much longer than 50 ms while
// a writer waits; each bound below is some part of that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tovana::storage {

// How long a read in runs keeps the connection while somebody waits for it: past it, a waiter
// stops its statement and the connection goes to the waiters before the read goes on.
inline constexpr std::chrono::milliseconds kReadSlice{20};
// Rowids of a read in runs' first run, and of its longest: runs start short and grow while they
// are let run to their end, so a register of 500,000 voters is read in a dozen statements when
// nobody waits, and a waiter never meets a run that began long.
inline constexpr int64_t kFirstRunRowids = 4096;
inline constexpr int64_t kLongestRunRowids = 65536;

// A copy kept beside the connection that catches up in steps (the search copy, the audit copy)
// runs steps under one lease for at most this long, and not one step more once somebody waits.
inline constexpr std::chrono::milliseconds kCatchUpHold{20};
// Rowids one step of the search copy's whole read takes (a few milliseconds of decrypting and
// folding), and stale voters one step of its catching up reads again, for at most
// kSearchFreshHold: a search waits for that before it is answered from the copy.
inline constexpr int64_t kSearchLoadRowids = 2048;
inline constexpr size_t kSearchFreshVoters = 1024;
inline constexpr std::chrono::milliseconds kSearchFreshHold{10};
// Audit trail rowids one step of its copy reads; the trail's rowids are dense, so a step reads
// about this many entries, a few milliseconds of work.
inline constexpr int64_t kAuditStepRowids = 8192;

// An import's write batch holds the connection for at most this many rows or about this long,
// its commit included, so other requests (vote marks on election day) never wait long behind an
// import. The commit writes every page the batch touched, which costs about as much as writing
// its rows: the job learns what a row's share of the commit costs and ends each batch in time for
// it. The row bound is set above what 50 ms of writing reaches, so that the time bound decides.
inline constexpr size_t kImportBatchRows = 2000;
inline constexpr std::chrono::milliseconds kImportBatchTime{50};
// The same while nobody waits for the connection: longer batches mean fewer commits.
inline constexpr std::chrono::milliseconds kImportLoneBatchTime{150};
// How many written rows the search copy may have to read again before an import lets it, so that
// the copy's catching up stays a few steps long.
inline constexpr size_t kImportCatchUpRows = 16384;

}  // namespace tovana::storage
