// The page bridge: the script that defines `window.tovanaBridge` in the pages, and the native end
// that checks every call against the permission table before running it. A call travels as one
// JSON text {"nonce","document","cmd","args"} (a long one in pieces, each answered
// {"ok":true,"value":null} but the last) and is answered with one JSON text, {"ok":true,"value":v}
// or {"ok":false,"error":"text"}, so a rejection reaches the page as a plain text.
//
// "document" is a random name the script gives itself at document start and keeps out of the
// page's reach, so a page can speak only for its own document. What the bridge keeps for a
// document (unfinished long calls, save grants) ends when another document speaks or loads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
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

// What the unfinished long calls of the current document may hold in all; a piece past either
// bound is refused and its call dropped.
struct TransferBounds {
  size_t text_bytes = size_t{256} << 20;  // a 25 MiB workbook as numbers is about 90 MiB of text
  size_t calls = 64;
};

class PageBridge {
 public:
  // `nonce` is a per-process secret written into the script, so a call that does not come from
  // the script (another document, a frame of another origin) is refused.
  PageBridge(PermissionTable permissions, AppCommandRunner app_commands, std::string nonce,
             TransferBounds bounds = {});

  void add_command(std::string key, PluginCommand command);

  // The script injected at document start into the main frame of the pages' documents.
  // `transport` is a script expression, evaluated once at document start, whose value has a
  // `postMessage(text)` that gives a promise of the answer's text (null where there is none): the
  // web view's own message handler by default; the Windows window gives its own over the web
  // view's message channel.
  std::string script(std::string_view transport = kWebKitTransport) const;
  static constexpr std::string_view kWebKitTransport =
      "window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovana";

  // Handles one posted text. `trusted_origin` tells whether the view's current document is of the
  // pages' origin. `reply` receives the envelope text, exactly once.
  void handle(std::string_view message, bool trusted_origin, std::function<void(std::string)> reply);

  // The view committed a new document (a reload, another address, a return through the history).
  void document_loaded();

  // The number of the document whose call is being handled: unique in the process, a new one each
  // time another document takes over. Save grants belong to it.
  uint64_t document() const { return document_; }

  ResourceTable& resources() { return resources_; }

 private:
  struct Transfer {
    uint64_t next = 0;
    std::string text;
  };
  void handle_piece(std::string_view message, bool trusted_origin, std::function<void(std::string)> reply);
  void handle_call(std::string_view message, std::string_view piece_document, bool trusted_origin,
                   std::function<void(std::string)> reply);
  // Makes `name` the document the bridge works for, ending what an earlier one left.
  void enter_document(std::string_view name);
  void begin_document();

  PermissionTable permissions_;
  AppCommandRunner app_commands_;
  std::string nonce_;
  TransferBounds bounds_;
  std::map<std::string, PluginCommand, std::less<>> commands_;
  ResourceTable resources_;
  std::map<uint64_t, Transfer> transfers_;  // the current document's long envelopes, by the script's number
  size_t held_ = 0;                          // the text they hold
  std::string active_;                       // the name of the document that spoke last, empty after a load
  uint64_t document_ = 0;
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
