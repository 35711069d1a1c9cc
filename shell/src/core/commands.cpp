#include "core/commands.h"

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/ids.h"
#include "common/os.h"
#include "common/secure_bytes.h"
#include "common/text.h"
#include "core/save_grants.h"
#include "core/supervisor.h"

namespace tovana::shell {

namespace {

// Decodes {"path": string, "bytes": [0..255, ...]} as a stream, so a large workbook is held once
// as bytes and never as a tree of numbers. Other members are ignored; a member given twice is
// refused like one of the wrong kind.
class SaveXlsxArgs : public nlohmann::json::json_sax_t {
 public:
  std::optional<std::string> path;
  std::optional<std::string> bytes;
  std::string problem;

  bool null() override { return in_bytes() ? byte_value(false, 0) : scalar(); }
  bool boolean(bool) override { return in_bytes() ? byte_value(false, 0) : scalar(); }
  bool number_integer(number_integer_t v) override {
    if (in_bytes()) return byte_value(v >= 0 && v <= 255, static_cast<int>(v));
    return scalar();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (in_bytes()) return byte_value(v <= 255, static_cast<int>(v & 0xFF));
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override {
    if (in_bytes()) return byte_value(false, 0);
    return scalar();
  }
  bool binary(binary_t&) override { return fail("binary values are not accepted"); }
  bool string(string_t& val) override {
    if (in_bytes()) return byte_value(false, 0);
    if (depth_ == 1 && current_ == Member::path) {
      path = std::move(val);
      current_ = Member::other;
      return true;
    }
    return scalar();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) return ++depth_, true;
    if (in_bytes()) return byte_value(false, 0);
    if (depth_ == 1 && current_ != Member::other) return wrong_kind();
    return ++depth_, true;
  }
  bool end_object() override { return end(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("the arguments must be an object");
    if (in_bytes()) return byte_value(false, 0);
    if (depth_ == 1 && current_ == Member::bytes) {
      bytes.emplace();
      ++depth_;
      in_bytes_array_ = true;
      return true;
    }
    if (depth_ == 1 && current_ != Member::other) return wrong_kind();
    return ++depth_, true;
  }
  bool end_array() override {
    in_bytes_array_ = false;
    return end();
  }
  bool key(string_t& val) override {
    if (depth_ != 1) return true;
    if (val == "path" || val == "bytes") {
      bool& seen = val == "path" ? seen_path_ : seen_bytes_;
      if (seen) return fail(fmt::format("argument \"{}\" is given twice", val));
      seen = true;
      current_ = val == "path" ? Member::path : Member::bytes;
    } else {
      current_ = Member::other;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail("the arguments are not valid JSON");
  }

 private:
  enum class Member { other, path, bytes };

  bool in_bytes() const { return in_bytes_array_ && depth_ == 2; }
  bool byte_value(bool ok, int v) {
    if (!ok) return fail("argument \"bytes\" must hold integers from 0 to 255");
    bytes->push_back(static_cast<char>(static_cast<unsigned char>(v)));
    return true;
  }
  bool scalar() {
    if (depth_ == 0) return fail("the arguments must be an object");
    if (depth_ == 1 && current_ != Member::other) return wrong_kind();
    if (depth_ == 1) current_ = Member::other;
    return true;
  }
  bool end() {
    --depth_;
    if (depth_ == 1) current_ = Member::other;
    return true;
  }
  bool wrong_kind() {
    return fail(current_ == Member::path ? "argument \"path\" must be a string"
                                         : "argument \"bytes\" must be an array of integers from 0 to 255");
  }
  bool fail(std::string text) {
    if (problem.empty()) problem = std::move(text);
    return false;
  }

  int depth_ = 0;
  Member current_ = Member::other;
  bool seen_path_ = false;
  bool seen_bytes_ = false;
  bool in_bytes_array_ = false;
};

Result<SaveXlsxArgs> decode_save_xlsx(std::string_view args_json) {
  SaveXlsxArgs args;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(args_json.begin(), args_json.end(), &args, nlohmann::json::input_format_t::json,
                                   true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    return errorf("invalid arguments for command save_xlsx: {}",
                  args.problem.empty() ? "the arguments are not valid JSON" : args.problem);
  }
  if (!args.path) return Error("invalid arguments for command save_xlsx: missing argument \"path\"");
  if (!args.bytes) return Error("invalid arguments for command save_xlsx: missing argument \"bytes\"");
  return args;
}

// An export holds the register in the clear: only the user's own account may read it.
constexpr unsigned kExportMode = 0600;

// A full path without "." or ".." parts, so that it names the file the dialog showed: rooted at
// "/" on Linux, at a drive ("C:\\") on Windows.
bool plain_absolute_path(const std::string& path) {
#ifdef _WIN32
  const bool rooted = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                      path[1] == ':' && os::isSeparator(path[2]);
  size_t start = 3;
#else
  const bool rooted = !path.empty() && path.front() == '/';
  size_t start = 1;
#endif
  if (!rooted) return false;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !os::isSeparator(path[end])) ++end;
    const std::string_view part(path.data() + start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// A new file beside `path` with a random name, readable by its owner only.
Result<os::File> create_temp_beside(const std::string& path, std::string& tmp) {
  std::string dir = parentDir(path);
  for (int attempt = 0;; ++attempt) {
    uint8_t r[8];
    TOVANA_TRY(randomBytes(r, sizeof r));
    tmp = joinPath(dir, ".tovana-save-" + hexEncode(r, sizeof r) + ".tmp");
    auto f = os::createNew(tmp, kExportMode);
    // Only a name already taken is worth another draw.
    if (f.ok() || attempt == 7 || os::entryKind(tmp) == os::EntryKind::missing) return f;
  }
}

}  // namespace

Result<std::string> desktop_runtime(RuntimeState& state) {
  RuntimeSnapshot copy;
  {
    auto snap = state.snapshot.lock();
    if (snap.poisoned()) return Error(kRuntimeUnavailable);
    copy = *snap;
  }
  return to_json(copy);
}

Status save_xlsx(const std::string& path, std::string_view bytes) {
  std::string lower = asciiLower(path);
  if (lower.size() < 5 || lower.compare(lower.size() - 5, 5, ".xlsx") != 0) return Error(kXlsxExtensionRequired);

  // A NUL would cut the path short for the system and write somewhere else than asked.
  if (path.find('\0') != std::string::npos || !plain_absolute_path(path)) return Error(kXlsxSaveFailed);
  if (!take_save_grant(path)) return Error(kXlsxSaveFailed);

  // Only a file (or nothing) is replaced: never a folder or a device at the name.
  const os::EntryKind there = os::targetKind(path);
  if (there != os::EntryKind::missing && there != os::EntryKind::regular) return Error(kXlsxSaveFailed);
  std::string tmp;
  auto file = create_temp_beside(path, tmp);
  if (!file.ok()) return Error(kXlsxSaveFailed);
  auto fail = [&] {
    (void)file->close();
    (void)os::removeFile(tmp);
    return Error(kXlsxSaveFailed);
  };
  if (!file->writeAll(bytes.data(), bytes.size()).ok() || !file->flush().ok() || !file->close().ok()) return fail();
  // The temporary file was made with the export's mode, so a replaced file gets it too.
  if (!os::replaceFile(tmp, path).ok()) return fail();
  // The content is in place; a failed sync of the folder is not worth reporting as a lost save.
  (void)fsyncParentDir(path);
  return {};
}

void restart_local_service(const AppHandle& app) { start_local_service(app); }

void on_window_destroyed(Application& app, WindowEvent event) {
  if (event != WindowEvent::destroyed) return;
  RuntimeState& st = app.state();
  ++st.generation;
  std::unique_ptr<platform::ChildProcess> taken;
  {
    auto child = st.child.lock();
    if (!child.poisoned()) {
      taken = std::move(*child);
      if (taken) (void)taken->kill();
    }
  }
}

std::optional<CommandReply> command_handler(const AppHandle& app, std::string_view name, std::string_view args_json) {
  if (name == "desktop_runtime") {
    auto r = desktop_runtime(app->state());
    if (!r.ok()) return CommandReply{false, r.error().text()};
    return CommandReply{true, std::move(*r)};
  }
  if (name == "save_xlsx") {
    auto args = decode_save_xlsx(args_json);
    if (!args.ok()) return CommandReply{false, args.error().text()};
    Status s = save_xlsx(*args->path, *args->bytes);
    if (!s.ok()) return CommandReply{false, s.error().text()};
    return CommandReply{true, "null"};
  }
  if (name == "restart_local_service") {
    restart_local_service(app);
    return CommandReply{true, "null"};
  }
  return std::nullopt;
}

}  // namespace tovana::shell
