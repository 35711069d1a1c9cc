/*
 * Starts the local service as a child process with a fresh token, then watches its output and exit
 * through a Monitor and writes the outcome into the shared snapshot. Each start bumps the
 * generation, and every report carries the generation it was started with, so a superseded start's
 * reports are ignored. A ready line turns the snapshot ready. An error, an exit or a bad ready
 * line turns it failed, with a support code that is also appended to the failure log.
 */
#include "core/supervisor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <optional>
#include <unordered_set>

#include "common/files.h"
#include "common/ids.h"
#include "common/secure_bytes.h"
#include "common/text.h"
#include "platform/append_file.h"

namespace tovana::shell {

namespace {

constexpr std::string_view kReadyPrefix = "TOVANA_DESKTOP_READY ";

// Reads a readiness payload as a stream of events so that a member given twice is seen (a
// document reader keeps the last one silently).
class ReadyPayloadReader : public nlohmann::json::json_sax_t {
 public:
  std::optional<std::string> address, version;
  bool array_form = false;
  size_t array_items = 0;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }

  bool string(string_t& val) override {
    if (depth_ != 1) return depth_ > 1;  // a bare string at the top is no payload
    if (array_form) {
      if (array_items == 0) address = val;
      else if (array_items == 1) version = val;
      else return false;
      ++array_items;
      return true;
    }
    if (current_ == Member::address) address = val;
    if (current_ == Member::version) version = val;
    current_ = Member::other;
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (!nested_allowed()) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) current_ = Member::other;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      array_form = true;
      ++depth_;
      return true;
    }
    if (!nested_allowed()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) current_ = Member::other;
    return true;
  }

  bool key(string_t& val) override {
    if (depth_ != 1) return true;
    // A top-level key seen before stops the parse, so {"address":"a","address":"b"} is invalid
    // rather than keeping "b".
    if (!seen_.insert(val).second) return false;
    current_ = val == "address" ? Member::address : val == "version" ? Member::version : Member::other;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Member { other, address, version };

  // A value of a member other than the two, or anything inside one, may be of any kind.
  bool scalar() {
    // Depth 0 means a bare number, boolean or null as the whole payload. At depth 1 only members
    // other than address and version may hold non-strings, and the array form takes only strings.
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    if (array_form) return false;
    if (current_ != Member::other) return false;
    return true;
  }
  bool nested_allowed() const { return depth_ > 1 || (!array_form && current_ == Member::other); }

  int depth_ = 0;
  Member current_ = Member::other;
  std::unordered_set<std::string> seen_;
};

// The state of one start's monitor; it lives as long as its channel delivers.
class Monitor {
 public:
  Monitor(AppHandle app, uint64_t g, std::string token) : app_(std::move(app)), g_(g), token_(std::move(token)) {}
  ~Monitor() { zeroBytes(token_); }

  void handle(const platform::ChildEvent& e) {
    using Kind = platform::ChildEvent::Kind;
    switch (e.kind) {
      case Kind::stderr_bytes: {
        // Keeps at most kStderrKeep bytes, the start of the stream. `room` cannot underflow
        // because every append is capped to it.
        size_t room = kStderrKeep - stderr_buffer_.size();
        stderr_buffer_.append(e.data, 0, std::min(room, e.data.size()));
        break;
      }
      case Kind::stdout_bytes:
        // stdout may arrive in arbitrary chunks; only complete lines are checked for readiness,
        // and the rest waits in line_buffer_.
        for (const std::string& line : drain_complete_lines(line_buffer_, e.data)) on_line(line);
        break;
      case Kind::error:
        record_service_failure(*app_, g_, kServiceStoppedUnexpectedly);
        break;
      case Kind::terminated:
        on_terminated();
        break;
    }
  }

 private:
  void on_line(const std::string& line) {
    ReadyLine r = parse_ready_line(line);
    if (r.kind == ReadyLine::Kind::not_ready) return;
    if (r.kind == ReadyLine::Kind::invalid) {
      record_service_failure(*app_, g_, kServiceReadyInvalid);
      return;
    }
    RuntimeState& st = app_->state();
    auto snap = st.snapshot.lock();
    // Checked with the snapshot held, so this start's ready line can never overwrite the state of
    // a start that began after it.
    if (snap.poisoned() || g_ != st.generation.load()) return;
    RuntimeSnapshot next;
    next.status = kStatusReady;
    next.base_url = "http://" + r.payload.address;
    next.token = token_;
    next.version = std::move(r.payload.version);
    *snap = std::move(next);
  }

  void on_terminated() {
    std::string status;
    {
      // The lock is released before record_service_failure, which takes the same mutex again.
      auto snap = app_->state().snapshot.lock();
      if (!snap.poisoned()) status = snap->status;
    }
    // The generation is not looked at here: record_service_failure drops an older start's report.
    if (status == kStatusReady) {
      record_service_failure(*app_, g_, kServiceHasStopped);
    } else if (status != kStatusFailed) {
      record_service_failure(*app_, g_, classify_startup_failure(stderr_buffer_));
    }
  }

  AppHandle app_;
  uint64_t g_;
  std::string token_;
  std::string line_buffer_;
  std::string stderr_buffer_;
};

}  // namespace

// One write a line, so lines of different monitors never mix; the file is opened anew each time.
void append_failure_line(const Application& app, std::string_view code) {
  const Platform& p = app.platform();
  auto dir = p.folders->log_dir();
  // Any failure to find or create the log folder, or to append, is silently dropped, so logging
  // never changes the outcome.
  if (!dir.ok()) return;
  if (!makeDirs(*dir, 0700).ok()) return;
  std::string path = joinPath(*dir, kFailureLogName);
  (void)platform::append_line(path, failure_log_line(p.clock->unix_seconds(), code));
}

std::string failure_log_line(int64_t unix_seconds, std::string_view code) {
  return fmt::format("timestamp={} version={} support_code={}\n", std::max<int64_t>(unix_seconds, 0),
                     TOVANA_APP_VERSION, code);
}

Result<std::string> make_token() {
  // Two ids joined with their dashes removed. Any failure of newID returns its error instead of a
  // shorter token.
  std::string token;
  for (int i = 0; i < 2; ++i) {
    TOVANA_ASSIGN(std::string id, newID());
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    token += id;
  }
  return token;
}

void record_service_failure(Application& app, uint64_t g, const Failure& failure) {
  RuntimeState& st = app.state();
  {
    auto snap = st.snapshot.lock();
    // A stale generation drops the report entirely, log line included. A poisoned snapshot is left
    // untouched, but the line is still written.
    if (g != st.generation.load()) return;
    if (!snap.poisoned()) {
      snap->status = kStatusFailed;
      snap->error = std::string(failure.message);
      snap->error_code = std::string(failure.code);
      snap->base_url.clear();
      snap->token.clear();
    }
  }
  append_failure_line(app, failure.code);
}

void start_local_service(const AppHandle& app) {
  RuntimeState& st = app->state();
  // Bumped before the old child is killed, so the old monitor's terminated or error event finds a
  // newer generation and is dropped.
  const uint64_t g = ++st.generation;

  std::unique_ptr<platform::ChildProcess> old;
  bool child_poisoned = false;
  {
    auto child = st.child.lock();
    child_poisoned = child.poisoned();
    if (!child_poisoned) {
      old = std::move(*child);
      if (old) (void)old->kill();
    }
  }
  old.reset();
  // The old child, if any, keeps running and the snapshot is not reset.
  if (child_poisoned) {
    record_service_failure(*app, g, kSupervisorUnavailable);
    return;
  }

  {
    auto snap = st.snapshot.lock();
    // Back to a default snapshot (starting, no address, token or error) for this generation.
    if (!snap.poisoned()) *snap = RuntimeSnapshot{};
  }
  if (app->held()) {
    record_service_failure(*app, g, *app->held());
    return;
  }

  const Platform& p = app->platform();
  auto data_dir = p.folders->data_dir();
  if (!data_dir.ok()) {
    record_service_failure(*app, g, kAppDataDirUnavailable);
    return;
  }
  if (!makeDirs(*data_dir, 0700).ok()) {
    record_service_failure(*app, g, kAppDataDirCreateFailed);
    return;
  }
  // A failing random source gives no token at all: a weaker one is never used.
  auto token = make_token();
  if (!token.ok()) {
    record_service_failure(*app, g, kServiceSpawnFailed);
    return;
  }
  auto exe_dir = p.folders->executable_dir();
  if (!exe_dir.ok()) {
    record_service_failure(*app, g, kServiceMissing);
    return;
  }

  platform::LaunchSpec spec;
  spec.program = joinPath(*exe_dir, std::string(kServiceProgramName) + platform::kProgramSuffix);
  spec.env = {{"TOVANA_DESKTOP_TOKEN", *token},
              {"TOVANA_DESKTOP_DATA_DIR", *data_dir},
              {"TOVANA_DESKTOP_ADDR", "127.0.0.1:0"}};
  auto launched = p.launcher.launch(spec);
  // The copy of the token inside the launch spec is wiped as soon as launch returns, whether it
  // succeeded or not.
  zeroBytes(spec.env[0].second);
  if (!launched.ok()) {
    record_service_failure(*app, g, kServiceSpawnFailed);
    return;
  }

  {
    auto child = st.child.lock();
    if (!child.poisoned()) {
      *child = std::move(launched->child);
    }
  }
  // The move above empties launched->child, so a non-null pointer here means the slot was
  // poisoned; the new process is killed and its events are discarded.
  if (launched->child) {  // still ours: the slot was poisoned
    (void)launched->child->kill();
    launched->events->discard();
    record_service_failure(*app, g, kSupervisorUnavailable);
    return;
  }
  monitor_local_service(std::move(launched->events), app, g, std::move(*token));
}

void monitor_local_service(std::shared_ptr<platform::ChildEventChannel> events, AppHandle app, uint64_t g,
                           std::string token) {
  // The callback's copy of the shared pointer keeps the monitor alive for as long as the channel
  // holds the callback. An empty event is ignored.
  auto monitor = std::make_shared<Monitor>(std::move(app), g, std::move(token));
  events->consume([monitor](std::optional<platform::ChildEvent> e) {
    if (e) monitor->handle(*e);
  });
}

// Example: buffer "ab" and chunk "c\r\nde" give the line "abc" and leave "de". A rest longer than
// kLineRestMax is thrown away, so a line with no newline cannot grow the buffer without bound.
std::vector<std::string> drain_complete_lines(std::string& buffer, std::string_view chunk) {
  buffer.append(chunk);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = buffer.find('\n', start);
    if (nl == std::string::npos) break;
    size_t end = nl;
    if (end > start && buffer[end - 1] == '\r') --end;
    lines.push_back(toValidUtf8(std::string_view(buffer).substr(start, end - start)));
    start = nl + 1;
  }
  buffer.erase(0, start);
  if (buffer.size() > kLineRestMax) {
    buffer.clear();
    buffer.shrink_to_fit();
  }
  return lines;
}

ReadyLine parse_ready_line(std::string_view line) {
  std::string text = trim(line);
  ReadyLine out;
  // Lines without the prefix return before kind becomes invalid. From here on, any defect makes
  // the line invalid rather than ignored.
  if (text.size() < kReadyPrefix.size() || text.compare(0, kReadyPrefix.size(), kReadyPrefix) != 0) return out;
  out.kind = ReadyLine::Kind::invalid;
  std::string_view rest = std::string_view(text).substr(kReadyPrefix.size());
  ReadyPayloadReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(rest.begin(), rest.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !reader.address || !reader.version) return out;
  if (reader.array_form && reader.array_items != 2) return out;
  out.kind = ReadyLine::Kind::payload;
  out.payload = {std::move(*reader.address), std::move(*reader.version)};
  return out;
}

Failure classify_startup_failure(std::string_view stderr_bytes) {
  // Checked in order, and the first match wins. The text is lowered so the case of these phrases
  // in the service's stderr does not matter.
  std::string text = asciiLower(toValidUtf8(stderr_bytes));
  if (text.find("open local vault") != std::string::npos) return kVaultOpenFailed;
  if (text.find("bind local service") != std::string::npos) return kPortUnavailable;
  if (text.find("tovana_desktop_token") != std::string::npos) return kServiceConfigurationInvalid;
  return kServiceStartFailed;
}

// Stops the service for good before the program starts again or ends: reports of the current
// start are voided, the child is killed and reaped (so a new service never waits on the old one's
// hold of the workspace).
void stop_local_service_and_wait(Application& app) {
  RuntimeState& st = app.state();
  // Voids the current monitor's reports before the kill, so the stop is not recorded as a failure.
  ++st.generation;
  std::unique_ptr<platform::ChildProcess> child;
  {
    auto slot = st.child.lock();
    if (slot.poisoned()) return;
    child = std::move(*slot);
  }
  if (!child) return;
  (void)child->kill();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for at most 10 seconds until the child's id becomes empty. After that the
  // function returns anyway.
  while (!child->id().empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}


}  // namespace tovana::shell
