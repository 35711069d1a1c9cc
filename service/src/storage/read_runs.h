// Reads in runs: a read whose length grows with a table (the exports, the voter lists read from
// the register) driven in runs of the rowids the table holds when it begins, so that it never
// keeps the connection from a waiting writer for long. Between runs, and within one once it has
// held the connection for kReadSlice (give_way.h) while another caller waits, it gives the
// connection up and queues for it again behind the waiters. Rows written meanwhile show as they
// are when their run reads them; rows added after the read began are not read; no row is read
// twice. A run of one rowid is never stopped, so the read always moves on.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "storage/sql.h"

namespace tovana::storage {

class Store;

// One run: the rows of rowids first..last, to be read in rowid order by one statement of its own.
// The run tells took(rowid) of each row it has consumed, so that a run stopped half-way is taken
// up again after the last row it consumed.
struct RowRun {
  int64_t first = 0, last = 0;
  int64_t next = 0;  // the first rowid not yet consumed
  void took(int64_t rowid) { next = rowid + 1; }
};
using RunFn = std::function<Status(Conn&, RowRun&)>;

// `table` is a name from the code, never from a request.
Status readInRuns(const Context& ctx, Store& store, std::string_view table, const RunFn& run);

}  // namespace tovana::storage
