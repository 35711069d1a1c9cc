#include "core/page_bridge.h"

#include <fmt/format.h>

#include "common/ids.h"

namespace tovana::shell {

namespace {

constexpr std::string_view kChannelPrefix = "__tovana_channel__:";

// Runs at document start in the pages' main frame, before any page script. It keeps its own
// reference to the message handler, so later changes of the page's globals cannot redirect calls.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovana;
  if (!handler || window.tovanaBridge) return;
  const post = handler.postMessage.bind(handler);
  const NONCE = "@NONCE@";
  const asText = (e) => (typeof e === "string" ? e : (e && e.message) ? String(e.message) : String(e));

  function invoke(cmd, args, options) {
    let text;
    try {
      text = JSON.stringify({ nonce: NONCE, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return post(text).then((answer) => {
      const envelope = JSON.parse(answer);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    }, (e) => { throw asText(e); });
  }

  const channels = new Map();
  let nextChannel = 1;
  function channel(onMessage) {
    const id = nextChannel++;
    channels.set(id, { onMessage, next: 0, held: new Map(), end: null });
    return Object.freeze({ id, toJSON() { return "__tovana_channel__:" + id; } });
  }
  function __deliver(id, item) {
    const ch = channels.get(id);
    if (!ch || !item || !Number.isInteger(item.index) || item.index < 0) return;
    if (item.end === true) {
      ch.end = item.index;
    } else if (item.index >= ch.next && !ch.held.has(item.index)) {
      ch.held.set(item.index, item.message);
    }
    while (ch.held.has(ch.next) && (ch.end === null || ch.next < ch.end)) {
      const message = ch.held.get(ch.next);
      ch.held.delete(ch.next);
      ch.next += 1;
      try { ch.onMessage(message); } catch (e) { console.error(e); }
    }
    if (ch.end !== null && ch.next >= ch.end) channels.delete(id);
  }

  Object.defineProperty(window, "tovanaBridge", {
    value: Object.freeze({ invoke, channel, __deliver }),
    writable: false, configurable: false, enumerable: false,
  });

  // Native dialogs in place of the web view's: alert is a message box, confirm an asynchronous
  // yes/no question whose answer is a promise of true or false.
  const text = (m) => (m === undefined ? "" : String(m));
  window.alert = (message) => { invoke("plugin:dialog|message", { message: text(message) }).catch(() => {}); };
  window.confirm = (message) => invoke("plugin:dialog|confirm", { message: text(message) });

  // External links that would open a new window (or a click with Ctrl or Shift) go to the opener.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const anchor = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!anchor) return;
    let url;
    try { url = new URL(anchor.href, location.href); } catch (e) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (anchor.target === "_blank" || event.ctrlKey || event.shiftKey || event.metaKey) {
      event.preventDefault();
      invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
    }
  }, true);
})();
)JS";

}  // namespace

uint32_t ResourceTable::add(std::shared_ptr<void> resource) {
  std::lock_guard<std::mutex> l(mu_);
  uint32_t rid = next_++;
  items_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<void> ResourceTable::get(uint32_t rid) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(rid);
  return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(uint32_t rid) {
  std::shared_ptr<void> dropped;  // released outside the lock
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(rid);
  if (it == items_.end()) return false;
  dropped = std::move(it->second);
  items_.erase(it);
  return true;
}

std::string bridge_ok(const nlohmann::json& value) {
  return nlohmann::json{{"ok", true}, {"value", value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bridge_ok_raw(std::string_view json_text) { return fmt::format("{{\"ok\":true,\"value\":{}}}", json_text); }

std::string bridge_error(std::string_view text) {
  return nlohmann::json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<uint64_t> channel_id(const nlohmann::json& arg) {
  if (!arg.is_string()) return std::nullopt;
  const std::string& s = arg.get_ref<const std::string&>();
  if (s.rfind(kChannelPrefix, 0) != 0 || s.size() == kChannelPrefix.size() || s.size() > kChannelPrefix.size() + 15) {
    return std::nullopt;
  }
  uint64_t id = 0;
  for (size_t i = kChannelPrefix.size(); i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    id = id * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  return id;
}

std::string channel_delivery_script(uint64_t id, uint64_t index, const std::optional<nlohmann::json>& message) {
  nlohmann::json item = {{"index", index}};
  if (message) {
    item["message"] = *message;
  } else {
    item["end"] = true;
  }
  return fmt::format("window.tovanaBridge && window.tovanaBridge.__deliver({}, {});", id,
                     item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::string> make_bridge_nonce() {
  uint8_t raw[32];
  TOVANA_TRY(randomBytes(raw, sizeof raw));
  std::string hex;
  for (uint8_t b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

PageBridge::PageBridge(PermissionTable permissions, AppCommandRunner app_commands, std::string nonce)
    : permissions_(std::move(permissions)), app_commands_(std::move(app_commands)), nonce_(std::move(nonce)) {}

void PageBridge::add_command(std::string key, PluginCommand command) { commands_[std::move(key)] = std::move(command); }

std::string PageBridge::script() const {
  std::string s(kScript);
  s.replace(s.find("@NONCE@"), 7, nonce_);
  return s;
}

void PageBridge::handle(std::string_view message, bool trusted_origin, std::function<void(std::string)> reply) {
  static constexpr std::string_view kRefused = "This document may not use the desktop bridge.";
  nlohmann::json call = nlohmann::json::parse(message, nullptr, false);
  if (!trusted_origin || !call.is_object() || !call.contains("nonce") || call["nonce"] != nonce_) {
    reply(bridge_error(kRefused));
    return;
  }
  if (!call.contains("cmd") || !call["cmd"].is_string()) {
    reply(bridge_error("The bridge call names no command."));
    return;
  }
  const std::string cmd = call["cmd"];
  nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
  if (!args.is_object()) {
    reply(bridge_error(fmt::format("Command {} takes an object of arguments.", cmd)));
    return;
  }
  if (!permissions_.allows("main", cmd)) {
    reply(bridge_error(fmt::format("Command {} is not allowed.", cmd)));
    return;
  }
  if (is_application_command(cmd)) {
    std::optional<AppCommandReply> r = app_commands_ ? app_commands_(cmd, args.dump()) : std::nullopt;
    if (!r) {
      reply(bridge_error(fmt::format("Command {} is not available.", cmd)));
    } else if (r->ok) {
      reply(bridge_ok_raw(r->text));
    } else {
      reply(bridge_error(r->text));
    }
    return;
  }
  auto it = commands_.find(cmd);
  if (it == commands_.end()) {
    reply(bridge_error(fmt::format("Command {} is not available.", cmd)));
    return;
  }
  // The completion may outlive this call (a dialog answers later); it answers once.
  auto answered = std::make_shared<bool>(false);
  it->second(args, [reply = std::move(reply), answered](PluginResult r) {
    if (*answered) return;
    *answered = true;
    reply(r.ok() ? bridge_ok(*r) : bridge_error(r.error().text()));
  });
}

}  // namespace tovana::shell
