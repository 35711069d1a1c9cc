/*
 * Receives the pages' bridge calls and answers each with the JSON text {"ok":true,"value":...} or
 * {"ok":false,"error":...}. script() yields the script injected into each page. That script sends
 * a call as one envelope or, above 1 << 20 characters, as "~"-headed pieces, which handle_piece
 * gathers per transfer number within the TransferBounds. handle_call then reads the envelope with
 * EnvelopeReader, refuses it when its origin, nonce or document name fails, checks the command
 * against the PermissionTable and hands it to the application runner or a registered plugin
 * command. The held pieces, held byte count and document number are reset whenever a new document
 * name appears or document_loaded runs.
 */
#include "core/page_bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <set>

#include "common/ids.h"
#include "core/save_grants.h"

namespace tovana::shell {

namespace {

// Must equal the text the script's channel toJSON writes before the channel id; channel_id strips
// it and reads the rest with decimal.
constexpr std::string_view kChannelPrefix = "__tovana_channel__:";

// A number of at most 15 digits, as the script writes ids.
std::optional<uint64_t> decimal(std::string_view s) {
  // At most 15 digits keeps the value below 10^15, so v * 10 + digit cannot overflow uint64_t. An
  // empty string, a sign or any other non-digit gives nullopt: "007" reads as 7, while "7a" and
  // "-1" are refused.
  if (s.empty() || s.size() > 15) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Runs at document start in the pages' main frame, before any page script. Everything it calls
// later (the message handler, JSON, the promise machinery, Map, String, URL) is taken now, so a
// page script that replaces a global afterwards can neither read the nonce nor rewrite an answer.
// The nonce and the document's name never pass through a function the page could have replaced:
// the envelope's text is joined around them.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handler = @TRANSPORT@;
  if (!handler || window.tovanaBridge) return;
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const then = uncurry(Promise.prototype.then);
  const PromiseOf = Promise;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const isInteger = Number.isInteger;
  const Text = String;
  const NewMap = Map;
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapHas = uncurry(Map.prototype.has);
  const mapDelete = uncurry(Map.prototype.delete);
  const closest = uncurry(Element.prototype.closest);
  const ElementOf = Element;
  const Url = URL;
  const urlHref = uncurry(Object.getOwnPropertyDescriptor(URL.prototype, "href").get);
  const urlProtocol = uncurry(Object.getOwnPropertyDescriptor(URL.prototype, "protocol").get);
  const logError = console.error;
  const NONCE = "@NONCE@";
  // This document's own name, so that what the program keeps for a call (a long call's pieces, a
  // save grant) stays with the document that made it.
  const DOCUMENT = (() => {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    let name = "";
    for (let i = 0; i < bytes.length; i += 1) name += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
    return name;
  })();
  const asText = (e) => (typeof e === "string" ? e : (e && e.message) ? Text(e.message) : Text(e));
  // Waits for a promise of the engine without asking it for its constructor (a page could have
  // replaced Promise.prototype.constructor or Promise[Symbol.species]).
  const whenSettled = (promise, onValue, onError) => {
    defineProperty(promise, "constructor", { value: undefined });
    then(promise, onValue, onError);
  };

  // A long envelope travels in pieces: the engine copies a message several times on its way, and
  // a workbook's arguments are a number per byte. A piece is "~" nonce "~" document "~" transfer
  // "~" index "~" more "~" text; a piece never ends inside a surrogate pair, so each is well-formed
  // text.
  const PIECE = 1 << 20;
  const slice = uncurry(String.prototype.slice);
  const charCodeAt = uncurry(String.prototype.charCodeAt);
  let nextTransfer = 1;
  function send(text, onAnswer, onError) {
    if (text.length <= PIECE) {
      whenSettled(post(text), onAnswer, onError);
      return;
    }
    const transfer = nextTransfer++;
    const step = (index, from) => {
      let to = from + PIECE;
      if (to < text.length && (charCodeAt(text, to - 1) & 0xfc00) === 0xd800) to -= 1;
      const more = to < text.length;
      const piece = "~" + NONCE + "~" + DOCUMENT + "~" + transfer + "~" + index + "~" + (more ? "1" : "0") + "~" +
        slice(text, from, to);
      whenSettled(post(piece), (answer) => {
        if (!more) return onAnswer(answer);
        let accepted = false;
        try { accepted = parse(answer).ok === true; } catch (e) { /* answered below */ }
        if (accepted) step(index + 1, to); else onAnswer(answer);
      }, onError);
    };
    step(0, 0);
  }

  function invoke(cmd, args, options) {
    return new PromiseOf((resolve, reject) => {
      let text;
      try {
        const argsText = stringify(args === undefined || args === null ? {} : args);
        if (typeof argsText !== "string") throw new TypeError("The arguments cannot be sent as JSON.");
        text = '{"nonce":"' + NONCE + '","document":"' + DOCUMENT + '","cmd":' + stringify(Text(cmd)) + ',"args":' +
          argsText + "}";
      } catch (e) {
        reject(asText(e));
        return;
      }
      send(text, (answer) => {
        try {
          const envelope = parse(answer);
          if (envelope.ok) resolve(envelope.value); else reject(envelope.error);
        } catch (e) {
          reject(asText(e));
        }
      }, (e) => reject(asText(e)));
    });
  }
  const ignore = (promise) => { whenSettled(promise, () => {}, () => {}); };

  const channels = new NewMap();
  let nextChannel = 1;
  function channel(onMessage) {
    const id = nextChannel++;
    mapSet(channels, id, { onMessage, next: 0, held: new NewMap(), end: null });
    return freeze({ id, toJSON() { return "__tovana_channel__:" + id; } });
  }
  function __deliver(id, item) {
    const ch = mapGet(channels, id);
    if (!ch || !item || !isInteger(item.index) || item.index < 0) return;
    if (item.end === true) {
      ch.end = item.index;
    } else if (item.index >= ch.next && !mapHas(ch.held, item.index)) {
      mapSet(ch.held, item.index, item.message);
    }
    while (mapHas(ch.held, ch.next) && (ch.end === null || ch.next < ch.end)) {
      const message = mapGet(ch.held, ch.next);
      mapDelete(ch.held, ch.next);
      ch.next += 1;
      try { ch.onMessage(message); } catch (e) { logError(e); }
    }
    if (ch.end !== null && ch.next >= ch.end) mapDelete(channels, id);
  }

  defineProperty(window, "tovanaBridge", {
    value: freeze({ invoke, channel, __deliver }),
    writable: false, configurable: false, enumerable: false,
  });

  // Native dialogs in place of the web view's: alert is a message box, confirm an asynchronous
  // yes/no question whose answer is a promise of true or false.
  const text = (m) => (m === undefined ? "" : Text(m));
  window.alert = (message) => { ignore(invoke("plugin:dialog|message", { message: text(message) })); };
  window.confirm = (message) => invoke("plugin:dialog|confirm", { message: text(message) });

  // External links that would open a new window (or a click with Ctrl or Shift) go to the opener.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const anchor = event.target instanceof ElementOf ? closest(event.target, "a[href]") : null;
    if (!anchor) return;
    let url;
    try { url = new Url(anchor.href, location.href); } catch (e) { return; }
    const scheme = urlProtocol(url);
    if (scheme !== "http:" && scheme !== "https:" && scheme !== "mailto:" && scheme !== "tel:") return;
    if (anchor.target === "_blank" || event.ctrlKey || event.shiftKey || event.metaKey) {
      event.preventDefault();
      ignore(invoke("plugin:opener|open_url", { url: urlHref(url) }));
    }
  }, true);
})();
)JS";

// The envelope {"nonce","document","cmd","args"} read in one pass without building a tree: the
// nonce, the document and the command are decoded, the arguments are only delimited, so their
// text goes to the command's own decoder (save_xlsx's arguments are a number per byte of a
// workbook). Nesting is bounded while reading, so no later recursive step sees a deep value.
constexpr int kMaxEnvelopeDepth = 64;

// Each member stays nullopt when absent, and for nonce, document and cmd also when the value is
// not a string that decodes. args views into the message text, so an Envelope must not outlive
// that text.
struct Envelope {
  // malformed means the text is not one readable JSON object. too_deep means a member's containers
  // went past kMaxEnvelopeDepth; the members read before that point stay filled in.
  enum class Fault { none, malformed, too_deep };
  Fault fault = Fault::none;
  std::optional<std::string> nonce;
  std::optional<std::string> document;
  std::optional<std::string> cmd;
  std::optional<std::string_view> args;
};

// Single use: read() moves env_ out, so one reader reads one message.
class EnvelopeReader {
 public:
  explicit EnvelopeReader(std::string_view text) : s_(text) {}

  // Each value is first delimited by value(2), so unknown members are syntax-checked and skipped.
  // Only whitespace may follow the closing brace. A fault inside a value returns through stop(),
  // which keeps a too_deep set by container().
  Envelope read() {
    ws();
    if (!eat('{')) return fail(Envelope::Fault::malformed);
    ws();
    if (eat('}')) return finish();
    for (;;) {
      ws();
      std::optional<std::string> key = decoded_string();
      if (!key) return stop();
      ws();
      if (!eat(':')) return fail(Envelope::Fault::malformed);
      ws();
      const size_t start = pos_;
      if (!value(2)) return stop();
      const std::string_view text = s_.substr(start, pos_ - start);
      if (*key == "nonce" || *key == "document" || *key == "cmd" || *key == "args") {
        // A member given twice would let the checked and the used value differ.
        if (!seen_.insert(*key).second) return fail(Envelope::Fault::malformed);
        // args keeps its raw text, undecoded. A non-string nonce, document or cmd is delimited but
        // not stored, so handle_call treats it as absent; a string the library rejects (invalid
        // UTF-8) stores nullopt the same way. text is never empty here, since value() succeeds
        // only after consuming a character.
        if (*key == "args") {
          env_.args = text;
        } else if (text.front() == '"') {
          (*key == "nonce" ? env_.nonce : *key == "document" ? env_.document : env_.cmd) = decode(text);
        }
      }
      ws();
      if (eat(',')) continue;
      if (eat('}')) return finish();
      return fail(Envelope::Fault::malformed);
    }
  }

 private:
  Envelope finish() {
    ws();
    return pos_ == s_.size() ? std::move(env_) : fail(Envelope::Fault::malformed);
  }
  // Records f only when no fault is set yet, so the first cause found is the one reported.
  Envelope fail(Envelope::Fault f) {
    if (fault_ == Envelope::Fault::none) fault_ = f;
    return stop();
  }
  // A failure with no recorded cause is reported as malformed, so a returned Envelope with
  // Fault::none means the whole text was read through finish().
  Envelope stop() {
    env_.fault = fault_ == Envelope::Fault::none ? Envelope::Fault::malformed : fault_;
    return std::move(env_);
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end this gives '\0', which starts no token, so every reader stops there with false.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  void ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // One value at nesting level `depth` (the envelope's members are at 2).
  bool value(int depth) {
    // Anything that starts no other token goes to number(), which fails unless it finds a digit.
    switch (peek()) {
      case '{':
      case '[':
        return container(depth);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool container(int depth) {
    // With members at depth 2, a member may open containers at depths 2 through 64, that is 63
    // levels. The next one sets too_deep and returns before any further recursion.
    if (depth > kMaxEnvelopeDepth) {
      fault_ = Envelope::Fault::too_deep;
      return false;
    }
    const char close = s_[pos_] == '{' ? '}' : ']';
    ++pos_;
    ws();
    if (eat(close)) return true;
    for (;;) {
      ws();
      // Only objects carry keys. They are checked with string() but not decoded, since nothing
      // inside a member is matched by name.
      if (close == '}') {
        if (!string()) return false;
        ws();
        if (!eat(':')) return false;
        ws();
      }
      if (!value(depth + 1)) return false;
      ws();
      if (eat(',')) continue;
      // After a member only ',' or the matching close is accepted, so "[1,]" fails: the next
      // value() sees ']'.
      return eat(close);
    }
  }

  bool literal(std::string_view word) {
    // substr clips at the end of the text, so a cut-off word such as "tru" fails the comparison.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const size_t from = pos_;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > from;
  }

  // Follows the JSON number grammar. A leading zero skips digits(), so "012" stops after the '0'
  // and the caller then fails on the '1'.
  bool number() {
    eat('-');
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // Skips one string, checking its escapes and that it holds no control character.
  bool string() {
    if (!eat('"')) return false;
    while (!at_end()) {
      // c is unsigned, so the UTF-8 bytes 0x80 and above pass the control check; their validity is
      // left to the library wherever the string is decoded or parsed.
      const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_end()) return false;
      const char e = s_[pos_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (at_end() || !hex(s_[pos_])) return false;
          ++pos_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    // The text ended before a closing quote.
    return false;
  }

  std::optional<std::string> decoded_string() {
    const size_t start = pos_;
    if (!string()) return std::nullopt;
    auto d = decode(s_.substr(start, pos_ - start));
    // The string was delimited but the library refused it (for example invalid UTF-8), so the
    // fault is malformed.
    if (!d) fault_ = Envelope::Fault::malformed;
    return d;
  }

  // A string already delimited (and checked) by string(): its escapes and UTF-8 by the library.
  static std::optional<std::string> decode(std::string_view quoted) {
    // With exceptions off, parse returns a discarded value on any error, and is_string() rejects
    // it.
    nlohmann::json v = nlohmann::json::parse(quoted, nullptr, false);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }

  // Views the caller's text, which must outlive the reader.
  std::string_view s_;
  size_t pos_ = 0;
  Envelope env_;
  Envelope::Fault fault_ = Envelope::Fault::none;
  // Only the four envelope members are entered, so a repeated unknown member is allowed.
  std::set<std::string> seen_;
};

}  // namespace

// Each add takes the next id from next_ under mu_, so concurrent adds get distinct ids.
uint32_t ResourceTable::add(std::shared_ptr<void> resource) {
  std::lock_guard<std::mutex> l(mu_);
  uint32_t rid = next_++;
  items_.emplace(rid, std::move(resource));
  return rid;
}

// The caller gets its own shared_ptr, so the resource stays alive for it even if close() removes
// the entry meanwhile. An unknown id gives null.
std::shared_ptr<void> ResourceTable::get(uint32_t rid) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(rid);
  return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(uint32_t rid) {
  // dropped is declared before the lock_guard, so it is destroyed after the lock is released: the
  // resource's destructor runs without mu_ held.
  std::shared_ptr<void> dropped;  // released outside the lock
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(rid);
  if (it == items_.end()) return false;
  dropped = std::move(it->second);
  items_.erase(it);
  return true;
}

std::string bridge_ok(const nlohmann::json& value) {
  // error_handler_t::replace writes U+FFFD for invalid UTF-8 instead of throwing, so a value with
  // bad bytes still yields an answer.
  return nlohmann::json{{"ok", true}, {"value", value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// json_text goes in verbatim and must already be one JSON value. Otherwise the script's parse of
// the answer fails and the call is rejected with that parse error.
std::string bridge_ok_raw(std::string_view json_text) { return fmt::format("{{\"ok\":true,\"value\":{}}}", json_text); }

std::string bridge_error(std::string_view text) {
  return nlohmann::json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads a channel argument serialised by the script's toJSON: "__tovana_channel__:7" gives 7. A
// non-string, another prefix, or the prefix with no digits gives nullopt.
std::optional<uint64_t> channel_id(const nlohmann::json& arg) {
  if (!arg.is_string()) return std::nullopt;
  const std::string& s = arg.get_ref<const std::string&>();
  if (s.rfind(kChannelPrefix, 0) != 0) return std::nullopt;
  return decimal(std::string_view(s).substr(kChannelPrefix.size()));
}

// A message item is {"index":i,"message":m}; the end item is {"index":n,"end":true}. The script
// delivers held messages in index order and drops the channel once next reaches end, so n is the
// number of messages: send messages 0 and 1, then end with index 2. The leading
// window.tovanaBridge test makes the script do nothing on a page without the bridge.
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

// 32 random bytes become 64 lowercase hex digits; a failure of randomBytes is returned as the
// error.
Result<std::string> make_bridge_nonce() {
  uint8_t raw[32];
  TOVANA_TRY(randomBytes(raw, sizeof raw));
  std::string hex;
  for (uint8_t b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

PageBridge::PageBridge(PermissionTable permissions, AppCommandRunner app_commands, std::string nonce,
                       TransferBounds bounds)
    : permissions_(std::move(permissions)),
      app_commands_(std::move(app_commands)),
      nonce_(std::move(nonce)),
      bounds_(bounds) {}

// A second command under the same key replaces the first.
void PageBridge::add_command(std::string key, PluginCommand command) { commands_[std::move(key)] = std::move(command); }

// 11 and 7 are the lengths of "@TRANSPORT@" and "@NONCE@". find takes the first occurrence, and
// each occurs once in kScript. The nonce lands inside a double-quoted script string, and transport
// becomes the expression assigned to handler.
std::string PageBridge::script(std::string_view transport) const {
  std::string s(kScript);
  s.replace(s.find("@TRANSPORT@"), 11, transport);
  s.replace(s.find("@NONCE@"), 7, nonce_);
  return s;
}

namespace {

constexpr std::string_view kRefused = "This document may not use the desktop bridge.";
constexpr std::string_view kIncomplete = "The bridge call arrived incomplete.";
constexpr std::string_view kTooMuchHeld =
    "The bridge call was refused: unfinished calls already hold as much as the desktop program allows.";

// Document numbers are never reused in the process, so a grant cannot pass to a later document.
std::atomic<uint64_t> last_document{0};

// The script's names are 32 hexadecimal digits; nothing else names a document.
bool document_name(std::string_view s) {
  // Exactly 32 lowercase hex digits, as the script writes its 16 random bytes; uppercase is
  // refused.
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The header of a piece of a long envelope: "~" nonce "~" document "~" transfer "~" index "~" more "~".
struct Piece {
  std::string_view nonce;
  std::string_view document;
  uint64_t transfer = 0;
  uint64_t index = 0;
  bool more = false;
  std::string_view text;
};

std::optional<Piece> read_piece(std::string_view m) {
  // handle has checked that m starts with '~', so at = 1 skips it. Each of the five fields ends at
  // the next '~' and so cannot contain one, while the text after the sixth '~' is taken whole and
  // may. Example: "~N~D~3~0~1~abc" gives transfer 3, index 0, more true, text "abc".
  std::string_view fields[5];  // nonce, document, transfer, index, more
  size_t at = 1;
  for (auto& f : fields) {
    const size_t end = m.find('~', at);
    if (end == std::string_view::npos) return std::nullopt;
    f = m.substr(at, end - at);
    at = end + 1;
  }
  auto transfer = decimal(fields[2]);
  auto index = decimal(fields[3]);
  // more must be exactly "0" or "1"; decimal refuses an empty or non-digit transfer or index.
  if (!transfer || !index || (fields[4] != "0" && fields[4] != "1")) return std::nullopt;
  // Every view points into m, so the Piece is valid only while the message is.
  return Piece{fields[0], fields[1], *transfer, *index, fields[4] == "1", m.substr(at)};
}

}  // namespace

void PageBridge::handle(std::string_view message, bool trusted_origin, std::function<void(std::string)> reply) {
  // A whole envelope starts with '{' or whitespace, so a leading '~' marks a piece.
  if (!message.empty() && message.front() == '~') {
    handle_piece(message, trusted_origin, std::move(reply));
    return;
  }
  handle_call(message, {}, trusted_origin, std::move(reply));
}

void PageBridge::document_loaded() {
  // Clearing active_ makes the first call after a load, whatever name it carries, also start a
  // fresh document through enter_document.
  active_.clear();
  begin_document();
}

void PageBridge::enter_document(std::string_view name) {
  if (name == active_) return;
  active_ = name;
  begin_document();
}

void PageBridge::begin_document() {
  transfers_.clear();
  held_ = 0;
  // Numbers come from the process-wide last_document, so each begin_document gets a number no
  // earlier document had. Held pieces and the byte count are dropped before save grants begin
  // under it.
  document_ = ++last_document;
  begin_save_grants_of(document_);
}

// `piece_document` names the document whose pieces made up `message`, empty for a call sent whole.
void PageBridge::handle_call(std::string_view message, std::string_view piece_document, bool trusted_origin,
                             std::function<void(std::string)> reply) {
  // call.args views message, which stays alive for the whole of handle_call.
  const Envelope call = EnvelopeReader(message).read();
  // An envelope that is too deep is still answered as a call when its nonce, document and command
  // came before the depth was reached; anything else that cannot be read is no call of the script.
  const bool readable = call.fault == Envelope::Fault::none || call.fault == Envelope::Fault::too_deep;
  // These checks run before enter_document, so a refused message cannot reset the active
  // document's pieces or grants. A call assembled from pieces must name the same document as its
  // pieces.
  if (!trusted_origin || !readable || !call.nonce || *call.nonce != nonce_ || !call.document ||
      !document_name(*call.document) || (!piece_document.empty() && *call.document != piece_document)) {
    reply(bridge_error(kRefused));
    return;
  }
  enter_document(*call.document);
  // The caller is known from here on, so the answers name the command and the reason.
  if (!call.cmd) {
    reply(bridge_error("The bridge call names no command."));
    return;
  }
  const std::string& cmd = *call.cmd;
  // Answered only after cmd is known, so the error can name the command.
  if (call.fault == Envelope::Fault::too_deep) {
    reply(bridge_error(fmt::format("invalid arguments for command {}: the arguments are nested too deeply", cmd)));
    return;
  }
  // A call without args runs with an empty object. args_text is never empty, since a delimited
  // value has at least one character.
  const std::string_view args_text = call.args ? *call.args : std::string_view("{}");
  if (args_text.front() != '{') {
    reply(bridge_error(fmt::format("Command {} takes an object of arguments.", cmd)));
    return;
  }
  // The grant check precedes the lookup, so a command that is both unknown and not granted answers
  // "not allowed". Every call is checked for window "main".
  if (!permissions_.allows("main", cmd)) {
    reply(bridge_error(fmt::format("Command {} is not allowed.", cmd)));
    return;
  }
  if (is_application_command(cmd)) {
    // Application commands receive the raw argument text for their own decoder. A runner that is
    // unset or returns nullopt means the command is unavailable. A successful reply's text is sent
    // verbatim through bridge_ok_raw.
    std::optional<AppCommandReply> r = app_commands_ ? app_commands_(cmd, args_text) : std::nullopt;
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
  // Plugin commands get a parsed tree. This parse also checks the UTF-8 in argument strings, which
  // the reader only skipped, so an envelope that read cleanly can still fail here.
  const nlohmann::json args = nlohmann::json::parse(args_text, nullptr, false);
  if (!args.is_object()) {
    reply(bridge_error(fmt::format("invalid arguments for command {}: the arguments are not valid JSON", cmd)));
    return;
  }
  // The completion may outlive this call (a dialog answers later); it answers once.
  auto answered = std::make_shared<bool>(false);
  // All copies of the completion share answered, so a command that completes twice sends one
  // answer only.
  it->second(args, [reply = std::move(reply), answered](PluginResult r) {
    if (*answered) return;
    *answered = true;
    reply(r.ok() ? bridge_ok(*r) : bridge_error(r.error().text()));
  });
}

void PageBridge::handle_piece(std::string_view message, bool trusted_origin, std::function<void(std::string)> reply) {
  const std::optional<Piece> piece = read_piece(message);
  // Only the script holds the nonce, so nothing else can make the program keep text.
  if (!trusted_origin || !piece || piece->nonce != nonce_ || !document_name(piece->document)) {
    reply(bridge_error(kRefused));
    return;
  }
  // Another document's pieces were left behind by it: they end here, and a number the script of
  // this document reuses starts afresh.
  enter_document(piece->document);
  // Keeps held_ equal to the total text held in transfers_.
  auto drop = [this](std::map<uint64_t, Transfer>::iterator it) {
    held_ -= it->second.text.size();
    transfers_.erase(it);
  };
  auto it = transfers_.find(piece->transfer);
  // Index 0 (re)starts a transfer: an old transfer with the same number is dropped first, so
  // restarting does not count against bounds_.calls.
  if (piece->index == 0) {
    if (it != transfers_.end()) drop(it);
    if (transfers_.size() >= bounds_.calls) {
      reply(bridge_error(kTooMuchHeld));
      return;
    }
    it = transfers_.emplace(piece->transfer, Transfer{}).first;
  } else if (it == transfers_.end() || it->second.next != piece->index) {
    if (it != transfers_.end()) drop(it);
    reply(bridge_error(kIncomplete));
    return;
  }
  // held_ never exceeds bounds_.text_bytes, because it grows only after this check passes, so the
  // subtraction cannot wrap. Example: with text_bytes 8 and held_ 6, a 3-byte piece is refused and
  // its transfer dropped with everything it held; a 2-byte piece fits and held_ becomes 8.
  if (piece->text.size() > bounds_.text_bytes - held_) {
    drop(it);
    reply(bridge_error(kTooMuchHeld));
    return;
  }
  it->second.text.append(piece->text);
  held_ += piece->text.size();
  it->second.next += 1;
  if (piece->more) {
    // The script sends the next piece only after this answer with "ok" true.
    reply(bridge_ok(nullptr));
    return;
  }
  // The finished text leaves held_ before the call runs. It is moved to a local so it survives the
  // erased entry and stays valid for handle_call, whose Envelope views into it.
  held_ -= it->second.text.size();
  const std::string text = std::move(it->second.text);
  transfers_.erase(it);
  // Passing piece->document makes handle_call refuse an envelope naming another document. Its
  // enter_document then does nothing, since that name is already active.
  handle_call(text, piece->document, trusted_origin, std::move(reply));
}

}  // namespace tovana::shell
