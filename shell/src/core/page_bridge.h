// The page bridge: the script that defines `window.tovanaBridge` in the pages, and the native end
// that checks every call against the permission table before running it. A call travels as one
// JSON text {"nonce","cmd","args"} (a long one in pieces, each answered {"ok":true,"value":null}
// but the last) and is answered with one JSON text, {"ok":true,"value":v} or
// {"ok":false,"error":"text"}, so a rejection reaches the page as a plain text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/manifest.h"

namespace tovana::shell {

// Handles that commands give to the pages (the pending update): numeric ids released by
// "plugin:resources|close". Safe from any thread.
class ResourceTable {
 public:
  uint32_t add(std::shared_ptr<void> resource);
  std::shared_ptr<void> get(uint32_t rid) const;
  // True when `rid` was held.
  bool close(uint32_t rid);

 private:
  mutable std::mutex mu_;
  uint32_t next_ = 1;
  std::map<uint32_t, std::shared_ptr<void>> items_;
};

// A plugin command's answer: its JSON result, or the plain text the page's invoke rejects with.
using PluginResult = Result<nlohmann::json>;
using PluginDone = std::function<void(PluginResult)>;
// A plugin command: decoded arguments and a completion that may be called later (dialogs answer
// after the user did), exactly once, on the main thread.
using PluginCommand = std::function<void(const nlohmann::json& args, PluginDone done)>;

// Runs application commands (desktop_runtime, save_xlsx, restart_local_service): the result's
// JSON text, or the error text; nothing when the name is not one of them.
struct AppCommandReply {
  bool ok = false;
  std::string text;
};
using AppCommandRunner = std::function<std::optional<AppCommandReply>(std::string_view, std::string_view)>;

class PageBridge {
 public:
  // `nonce` is a per-process secret written into the script, so a call that does not come from
  // the script (another document, a frame of another origin) is refused.
  PageBridge(PermissionTable permissions, AppCommandRunner app_commands, std::string nonce);

  void add_command(std::string key, PluginCommand command);

  // The script injected at document start into the main frame of the pages' documents.
  std::string script() const;

  // Handles one posted text. `trusted_origin` tells whether the view's current document is of the
  // pages' origin. `reply` receives the envelope text, exactly once.
  void handle(std::string_view message, bool trusted_origin, std::function<void(std::string)> reply);

  ResourceTable& resources() { return resources_; }

 private:
  struct Transfer {
    uint64_t next = 0;
    std::string text;
  };
  void handle_piece(std::string_view message, bool trusted_origin, std::function<void(std::string)> reply);

  PermissionTable permissions_;
  AppCommandRunner app_commands_;
  std::string nonce_;
  std::map<std::string, PluginCommand, std::less<>> commands_;
  ResourceTable resources_;
  std::map<uint64_t, Transfer> transfers_;  // long envelopes being received, by the script's number
};

std::string bridge_ok(const nlohmann::json& value);
std::string bridge_ok_raw(std::string_view json_text);
std::string bridge_error(std::string_view text);

// A channel argument ("__tovana_channel__:" + id) of a call.
std::optional<uint64_t> channel_id(const nlohmann::json& arg);
// The script that hands one channel item to the page: a message, or the end marker when
// `message` is empty (then `index` is the number of messages sent).
std::string channel_delivery_script(uint64_t id, uint64_t index, const std::optional<nlohmann::json>& message);

// 32 random bytes as hexadecimal text.
Result<std::string> make_bridge_nonce();

}  // namespace tovana::shell
