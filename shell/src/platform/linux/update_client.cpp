#include "platform/linux/update_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/updater.h"

namespace tovana::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReplacing = "replacing";
constexpr std::string_view kInstalled = "installed";
constexpr std::string_view kRestoring = "restoring";
// The journal holds one word; anything longer was not written by us.
constexpr size_t kJournalLimit = 64;
constexpr size_t kRollbackLimit = 1024;

const Sentinel errUnreadable{"not a small regular file"};

Error sys_error(std::string_view what, const fs::path& p) {
  return Error(fmt::format("Tovana could not install the update: {} {}: {}", what, p.string(), std::strerror(errno)));
}

fs::path fresh_of(const fs::path& dir, std::string_view name) { return dir / fmt::format(".{}.update", name); }
fs::path kept_of(const fs::path& dir, std::string_view name) { return dir / fmt::format(".{}.previous", name); }
fs::path journal_of(const fs::path& dir) { return dir / kUpdateJournal; }
fs::path journal_temp_of(const fs::path& dir) { return dir / (std::string(kUpdateJournal) + ".tmp"); }
// The journal's later words, written before anything is renamed: moving one into place is a
// rename, which a full disk does not stop.
fs::path journal_spare_of(const fs::path& dir, std::string_view step) {
  return dir / fmt::format("{}.{}", kUpdateJournal, step);
}
fs::path journal_aside_of(const fs::path& dir) { return dir / (std::string(kUpdateJournal) + ".unreadable"); }
fs::path rollback_of(const fs::path& dir) { return dir / kUpdateRollback; }

bool present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

Status remove_if_present(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sys_error("cannot remove", p);
  return {};
}

// A file that could not be written whole is removed again.
Status write_synced(const fs::path& p, std::string_view bytes, mode_t mode) {
  ::unlink(p.c_str());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sys_error("cannot create", p);
  auto fail = [&](std::string_view what) {
    Status s = sys_error(what, p);
    ::close(fd);
    ::unlink(p.c_str());
    return s;
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail("cannot sync");
  if (::close(fd) != 0) {
    Status s = sys_error("cannot close", p);
    ::unlink(p.c_str());
    return s;
  }
  return {};
}

Status sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys_error("cannot open", dir);
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return sys_error("cannot sync", dir);
  return {};
}

// A small regular file's bytes; none when nothing is there. Links are not followed and nothing
// blocks (a FIFO in its place is refused, never waited on); anything that is not a regular file
// of at most `limit` bytes is errUnreadable.
Result<std::optional<std::string>> read_small_file(const fs::path& p, size_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Error::withSentinel(errUnreadable, p.string() + " is a link");
    return sys_error("cannot read", p);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return Error::withSentinel(errUnreadable, p.string() + " is not a small regular file");
  }
  std::string out(limit + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > limit) return Error::withSentinel(errUnreadable, p.string() + " is not a small regular file");
  out.resize(got);
  return std::optional<std::string>(std::move(out));
}

// The step the journal records; empty without a journal; errUnreadable when the journal is
// anything but one of its words in a small regular file.
Result<std::string> read_journal(const fs::path& dir) {
  const fs::path p = journal_of(dir);
  auto bytes = read_small_file(p, kJournalLimit);
  if (!bytes.ok()) {
    if (!bytes.error().is(errUnreadable)) return bytes.error();
  } else if (!*bytes) {
    return std::string();
  } else {
    std::string_view text(**bytes);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text == kReplacing || text == kInstalled || text == kRestoring) return std::string(text);
  }
  return Error::withSentinel(
      errUnreadable,
      fmt::format("Tovana could not install the update: the update journal {} is not one it wrote", p.string()));
}

// One install, confirmation or restore at a time in a folder, also across programs started from
// it: an exclusive lock on the folder itself, not waited for unless a caller asks.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }

  // Tries again until `limit` has passed; polled, since a blocking flock cannot be given a time-out
  // without a signal.
  bool wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!held_ && fd_ >= 0) {
      held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
      if (held_ || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return held_;
  }

 private:
  int fd_;
  bool held_ = false;
};

Error busy_error() {
  return Error("Tovana could not install the update: another update is being installed; wait for it to finish.");
}

// Written whole under a temporary name and renamed: the journal is never seen half-written.
Status write_whole(const fs::path& temp, const fs::path& target, std::string_view text) {
  TOVANA_TRY(write_synced(temp, text, 0600));
  if (::rename(temp.c_str(), target.c_str()) != 0) return sys_error("cannot write", target);
  return sync_dir(target.parent_path());
}

Status write_journal(const fs::path& dir, std::string_view step) {
  return write_whole(journal_temp_of(dir), journal_of(dir), fmt::format("{}\n", step));
}

// Moves the spare of `step` into place, or writes it when there is no spare.
Status advance_journal(const fs::path& dir, std::string_view step) {
  const fs::path spare = journal_spare_of(dir, step);
  if (!present(spare)) return write_journal(dir, step);
  if (::rename(spare.c_str(), journal_of(dir).c_str()) != 0) return sys_error("cannot write", journal_of(dir));
  return sync_dir(dir);
}

Status remove_journal(const fs::path& dir) {
  TOVANA_TRY(remove_if_present(journal_of(dir)));
  return sync_dir(dir);
}

// Leftovers of an install that renamed nothing (there is no journal): the pair in place is whole.
Status remove_leftovers(const fs::path& dir) {
  std::vector<fs::path> found;
  for (auto name : shell::kPackagePrograms) {
    for (const auto& p : {fresh_of(dir, name), kept_of(dir, name)}) {
      if (present(p)) found.push_back(p);
    }
  }
  for (const auto& p : {journal_temp_of(dir), journal_spare_of(dir, kInstalled), journal_spare_of(dir, kRestoring)}) {
    if (present(p)) found.push_back(p);
  }
  if (found.empty()) return {};  // the usual start: nothing to do, nothing written
  for (const auto& p : found) TOVANA_TRY(remove_if_present(p));
  return sync_dir(dir);
}

// Renames every new program still waiting beside its old one into place. The new programs were
// synced before the journal said "replacing", so one still waiting is whole.
Status finish_renames(const fs::path& dir, const std::function<void(std::string_view)>& reached) {
  for (auto name : shell::kPackagePrograms) {
    const fs::path fresh = fresh_of(dir, name), target = dir / name;
    if (present(fresh) && ::rename(fresh.c_str(), target.c_str()) != 0) return sys_error("cannot replace", target);
    if (reached) reached(fmt::format("renamed {}", name));
  }
  return sync_dir(dir);
}

// The kept pair back in place, under a journal of its own so that an interrupted restore is
// finished by the next start. Putting back needs only renames: they are made even when the
// journal cannot say "restoring" (a full disk), so that a failure never leaves the new pair.
Status put_back_previous(const fs::path& dir, const std::function<void(std::string_view)>& reached) {
  (void)advance_journal(dir, kRestoring);  // a journal that cannot say so stops no rename
  if (reached) reached("journal");
  for (auto name : shell::kPackagePrograms) {
    const fs::path kept = kept_of(dir, name), target = dir / name;
    if (present(kept)) {
      if (::rename(kept.c_str(), target.c_str()) != 0) return sys_error("cannot put back", target);
      // A kept program that is still the one in place (the same file twice) is left by the rename.
      TOVANA_TRY(remove_if_present(kept));
    }
    if (reached) reached(fmt::format("restored {}", name));
  }
  for (auto name : shell::kPackagePrograms) TOVANA_TRY(remove_if_present(fresh_of(dir, name)));
  for (auto step : {kInstalled, kRestoring}) TOVANA_TRY(remove_if_present(journal_spare_of(dir, step)));
  TOVANA_TRY(sync_dir(dir));
  return remove_journal(dir);
}

// How the pair in place stands beside the kept pair, when the journal cannot say.
enum class PairState { old_pair, new_pair, unknown };

PairState pair_state(const fs::path& dir) {
  int old_count = 0, new_count = 0;
  for (auto name : shell::kPackagePrograms) {
    struct stat target{}, kept{};
    const bool has_target = ::lstat((dir / name).c_str(), &target) == 0;
    const bool has_kept = ::lstat(kept_of(dir, name).c_str(), &kept) == 0;
    const bool same = has_target && has_kept && target.st_dev == kept.st_dev && target.st_ino == kept.st_ino;
    if (!has_target) return PairState::unknown;
    if (!has_kept || same) {
      ++old_count;  // nothing was renamed over this program
    } else if (!present(fresh_of(dir, name))) {
      ++new_count;  // renamed into place, its predecessor kept
    }
  }
  const int all = static_cast<int>(shell::kPackagePrograms.size());
  if (old_count == all) return PairState::old_pair;
  if (new_count == all) return PairState::new_pair;
  return PairState::unknown;
}

// An unreadable journal out of the way under a name of its own, kept for support.
Status set_journal_aside(const fs::path& dir) {
  const fs::path journal = journal_of(dir);
  if (::rename(journal.c_str(), journal_aside_of(dir).c_str()) != 0) {
    // The name is taken by something a rename cannot replace: a second name, of this moment.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const fs::path other =
        dir / fmt::format("{}.unreadable-{}", kUpdateJournal, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    if (::rename(journal.c_str(), other.c_str()) != 0) return sys_error("cannot set aside", journal);
  }
  return sync_dir(dir);
}

// With the journal unreadable: when the programs in place are a pair of one release, the journal
// goes aside and the start goes on as the pair says (a new pair with the previous one kept is on
// trial, as its journal would have said); otherwise nothing is touched.
Result<ProgramsRecovery> recover_from_unreadable_journal(const fs::path& dir, const Error& why) {
  const PairState state = pair_state(dir);
  if (state == PairState::unknown) return why;
  TOVANA_TRY(set_journal_aside(dir));
  ProgramsRecovery out;
  out.journal_set_aside = true;
  if (state == PairState::old_pair) {
    TOVANA_TRY(remove_leftovers(dir));
    return out;
  }
  TOVANA_TRY(write_journal(dir, kInstalled));
  out.trial = true;
  return out;
}

}  // namespace

Status replace_programs(const fs::path& dir, const std::vector<PackageEntry>& entries,
                        const std::function<void(std::string_view)>& reached) {
  auto notify = [&](std::string_view step) {
    if (reached) reached(step);
  };
  FolderLock lock(dir);
  if (!lock.held()) return busy_error();
  TOVANA_ASSIGN(std::string step, read_journal(dir));
  if (!step.empty()) {
    return Error("Tovana could not install the update: an update installed before has not started yet; "
                 "restart Tovana first.");
  }
  TOVANA_TRY(remove_leftovers(dir));
  auto fail = [&](Status s) {
    (void)remove_leftovers(dir);
    return s;
  };
  // 1. The new programs beside the old ones, with their modes, on disk before anything is renamed.
  for (const auto& e : entries) {
    const fs::path target = dir / e.name;
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return fail(sys_error("cannot find", target));
    if (!S_ISREG(st.st_mode)) {
      errno = EISDIR;
      return fail(sys_error("cannot replace", target));
    }
    Status s = write_synced(fresh_of(dir, e.name), e.bytes, st.st_mode & 07777);
    if (!s.ok()) return fail(s);
  }
  notify("written");
  // 2. The old programs kept under a second name (a hard link: the program itself stays put).
  for (const auto& e : entries) {
    if (::link((dir / e.name).c_str(), kept_of(dir, e.name).c_str()) != 0) {
      return fail(sys_error("cannot keep", dir / e.name));
    }
  }
  if (Status s = sync_dir(dir); !s.ok()) return fail(s);
  notify("kept");
  // 3. The journal's later words first, then the journal: from here on the next start finishes
  // the replacement, and every later step is a rename.
  for (auto later : {kInstalled, kRestoring}) {
    if (Status s = write_synced(journal_spare_of(dir, later), fmt::format("{}\n", later), 0600); !s.ok()) {
      return fail(s);
    }
  }
  if (Status s = write_journal(dir, kReplacing); !s.ok()) return fail(s);
  notify("journal");
  // 4. Into place; a failure puts the previous pair back.
  Status renamed = finish_renames(dir, reached);
  if (renamed.ok()) renamed = advance_journal(dir, kInstalled);
  if (!renamed.ok()) {
    (void)put_back_previous(dir, {});
    return renamed;
  }
  notify("installed");
  return {};
}

Result<ProgramsRecovery> recover_programs(const fs::path& dir, std::chrono::milliseconds lock_wait) {
  FolderLock lock(dir);
  if (!lock.held()) {
    // Another program started from this folder holds it. Without a journal nothing was renamed and
    // the pair in place is whole: its files are its own. With one, the pair may be half-replaced,
    // and only this start's finishing or undoing makes it whole again.
    auto peek = read_journal(dir);
    if (peek.ok() && peek->empty()) return ProgramsRecovery{};
    if (!lock.wait(lock_wait)) {
      return Error("Tovana could not finish installing an update: another program holds the program folder");
    }
  }
  auto journal = read_journal(dir);
  if (!journal.ok()) {
    if (journal.error().is(errUnreadable)) return recover_from_unreadable_journal(dir, journal.error());
    return journal.error();
  }
  const std::string step = *journal;
  if (step.empty()) {
    // The pair in place is whole; leftovers that cannot go now are removed by a later start, and
    // an install does not begin beside them.
    (void)remove_leftovers(dir);
    return ProgramsRecovery{};
  }
  if (step == kRestoring) {
    TOVANA_TRY(put_back_previous(dir, {}));
    return ProgramsRecovery{};
  }
  if (step == kReplacing) {
    TOVANA_TRY(finish_renames(dir, {}));
    TOVANA_TRY(advance_journal(dir, kInstalled));
  }
  ProgramsRecovery out;
  out.trial = true;
  return out;
}

Status confirm_programs(const fs::path& dir) {
  FolderLock lock(dir);
  if (!lock.held()) return busy_error();
  TOVANA_ASSIGN(std::string step, read_journal(dir));
  if (step != kInstalled) return {};
  // The journal goes first: kept programs without a journal are leftovers the next start removes.
  TOVANA_TRY(remove_journal(dir));
  // A release that started here outranks one that once could not.
  TOVANA_TRY(remove_if_present(rollback_of(dir)));
  return remove_leftovers(dir);
}

Status restore_previous_programs(const fs::path& dir, const std::function<void(std::string_view)>& reached) {
  FolderLock lock(dir);
  if (!lock.held()) return busy_error();
  TOVANA_ASSIGN(std::string step, read_journal(dir));
  if (step.empty()) return Error("Tovana could not put the previous programs back: none are kept.");
  return put_back_previous(dir, reached);
}

namespace {

Status write_rollback(const fs::path& dir, std::string_view version, bool told) {
  return write_whole(dir / (std::string(kUpdateRollback) + ".tmp"), rollback_of(dir),
                     nlohmann::json{{"version", version}, {"told", told}}.dump() + "\n");
}

}  // namespace

Status record_rollback(const fs::path& dir, std::string_view failed_version) {
  return write_rollback(dir, failed_version, false);
}

std::optional<RolledBack> read_rollback(const fs::path& dir) {
  auto bytes = read_small_file(rollback_of(dir), kRollbackLimit);
  if (!bytes.ok() || !*bytes) return std::nullopt;
  auto doc = nlohmann::json::parse(**bytes, nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string() || !doc.contains("told") ||
      !doc["told"].is_boolean()) {
    return std::nullopt;
  }
  return RolledBack{doc["version"].get<std::string>(), doc["told"].get<bool>()};
}

Status mark_rollback_told(const fs::path& dir) {
  auto r = read_rollback(dir);
  if (!r || r->told) return {};
  return write_rollback(dir, r->version, true);
}

Result<fs::path> executable_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("Tovana could not install the update: the program's folder is unknown: " + ec.message());
  return exe;
}

Status run_current_program(const fs::path& path, char** argv) {
  struct stat running{}, on_disk{};
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(path.c_str(), &on_disk) != 0) {
    return sys_error("cannot compare", path);
  }
  if (running.st_dev == on_disk.st_dev && running.st_ino == on_disk.st_ino) return {};
  ::execv(path.c_str(), argv);
  return sys_error("cannot start", path);
}

Result<std::filesystem::path> executable_dir() {
  TOVANA_ASSIGN(auto exe, executable_path());
  return exe.parent_path();
}

}  // namespace tovana::platform
