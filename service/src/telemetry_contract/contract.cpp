/*
 * Checks analytics events and batches against a fixed contract, quotes text for error messages,
 * and serialises batches to compact JSON. ValidateBatch checks the envelope and then runs
 * ValidateEvent on each event. ValidateEvent looks the event up in the table built by
 * buildAllowedEvents, then checks each property's name and value using the ICU-based helpers in
 * the anonymous namespace. Every error message passes caller-supplied text through quote.
 * encodeBatch does not validate anything itself.
 */
#include "telemetry_contract/contract.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tovana::telemetry_contract {

namespace {

// Unicode helpers on ICU directly: this library stays free of the service's own text module.

// Simple per-code-point lower case; an invalid byte becomes U+FFFD, so invalid text never
// equals its lower-cased form.
std::string lowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) {
      c = 0xFFFD;
      // U8_NEXT may skip a whole broken sequence; restarting one byte later turns each bad byte
      // into its own U+FFFD, so "\xC3" becomes the three bytes of U+FFFD.
      i = start + 1;
    }
    c = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    // The unchecked append is sound because u_tolower returns a valid code point, and buf holds
    // the longest UTF-8 encoding.
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

// Removes White_Space code points at both ends.
std::string_view trimSpace(std::string_view s) {
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s.data(), next, n, c);
    // An invalid byte stops trimming, so it stays in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // The backward scan is bounded by begin, so it never re-reads the trimmed prefix; "  ab\t"
    // gives begin 2, end 4, "ab", and all-space input gives an empty view.
    U8_PREV(s.data(), begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// The view into the temporary lowered string is copied before that temporary dies. A name equals
// its normalized form only if it has no upper case, no outer whitespace and no invalid bytes.
std::string normalizeName(std::string_view s) { return std::string(trimSpace(lowerSimple(s))); }

bool isPrintable(UChar32 c) {
  // Plain space is the only separator treated as printable; U+00A0, format characters, private use
  // and unassigned code points fall to the default case and are escaped by quote.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

AllowedEvents buildAllowedEvents() {
  // One shared set, so both offer events accept exactly the same feature values.
  const std::set<std::string> features = {"cloud_workspace", "managed_ai", "offsite_recovery", "team_operations",
                                          "controlled_sync"};
  return {
      {"setup_completed", {{"scope_type", {"division", "municipality"}}, {"telemetry_choice", {"enabled"}}}},
      {"workspace_opened", {{"mode", {"local", "cloud"}}}},
      {"cloud_offer_viewed", {{"feature", features}}},
      {"cloud_cta_clicked", {{"feature", features}, {"action", {"connect", "contact", "open"}}}},
      {"backup_result",
       {{"result", {"success", "failure"}}, {"duration_bucket", {"under_1s", "under_5s", "under_30s", "30s_plus"}}}},
      {"app_error",
       {{"area", {"startup", "update", "import", "backup", "cloud"}},
        {"code",
         {"LOCAL_API_UNAVAILABLE", "LOCAL_SERVICE_RESTART_FAILED", "UPDATE_OFFLINE", "UPDATE_INVALID",
          "UPDATE_INSTALL_FAILED", "IMPORT_FAILED", "BACKUP_FAILED", "CLOUD_UNAVAILABLE"}}}},
  };
}


bool validValue(const nlohmann::json& value, const std::set<std::string>& allowed) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Empty, over-long or padded strings are rejected before the lookup, even if such a string were
  // ever listed.
  if (text.empty() || text.size() > kMaxPropertyValueBytes || trimSpace(text) != text) return false;
  return allowed.count(text) > 0;
}

}  // namespace

// Built on first use (thread-safe, so also safe from other static initialisers) and read-only.
const AllowedEvents& allowedTelemetryEvents() {
  static const AllowedEvents table = buildAllowedEvents();
  return table;
}

const std::vector<std::string_view>& sensitivePropertyWords() {
  static const std::vector<std::string_view> words = {
      "address", "admin",  "assistant", "birth",  "credential", "division_key", "election", "email",
      "file",    "filter", "name",      "note",   "password",   "phone",        "prompt",   "regnum",
      "report",  "search", "secret",    "street", "token",      "voter"};
  return words;
}

std::optional<std::string> ValidateEvent(std::string_view name, const Properties& properties) {
  if (normalizeName(name) != name) return fmt::format("telemetry event {} is not normalized", quote(name));
  const AllowedEvents& table = allowedTelemetryEvents();
  const auto event = table.find(std::string(name));
  if (event == table.end()) return fmt::format("telemetry event {} is not allowed", quote(name));
  const auto& listed = event->second;

  // SIZE_MAX can never equal a listed count, so arrays, strings and numbers fail here.
  const size_t count = properties.is_null() ? 0 : properties.is_object() ? properties.size() : SIZE_MAX;
  if (count != listed.size()) return fmt::format("telemetry event {} has an invalid property set", quote(name));
  // This is reached only for an event listed with no properties. For all others, an equal count
  // plus every key being listed means exactly the listed set is present.
  if (count == 0) return std::nullopt;

  // Checks run in order: listed name, sensitive word, then value. For workspace_opened,
  // {"mode":"cloud"} passes all three.
  for (const auto& [key, value] : properties.items()) {
    const std::string normalized = normalizeName(key);
    const auto property = listed.find(normalized);
    if (property == listed.end() || normalized != key) {
      return fmt::format("telemetry property {} is not allowed for {}", quote(key), name);
    }
    for (std::string_view word : sensitivePropertyWords()) {
      if (normalized.find(word) != std::string::npos) return fmt::format("telemetry property {} is sensitive", quote(key));
    }
    if (!validValue(value, property->second)) {
      return fmt::format("telemetry property {} has an invalid value", quote(key));
    }
  }
  return std::nullopt;
}

// "1.2.3" and "1.2.3-rc.1" match, "1.2" and "1.2.3-" do not. Leading zeros, as in "01.2.3", are
// accepted.
bool matchesAppVersion(std::string_view v) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i > start;
  };
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
    if (!digits()) return false;
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+') return false;
  ++i;
  if (i == v.size()) return false;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> ValidateBatch(const Batch& batch) {
  if (batch.schemaVersion != 1) return std::string("unsupported telemetry schema");
  // The length limit is checked first, so the parser only scans at most 20 bytes.
  if (batch.appVersion.size() > kMaxAppVersionBytes || !matchesAppVersion(batch.appVersion)) {
    return std::string("invalid app version");
  }
  if (batch.platform != "windows" && batch.platform != "darwin" && batch.platform != "linux") {
    return std::string("invalid platform");
  }
  if (batch.events.empty() || batch.events.size() > kMaxBatchEvents) return std::string("invalid event batch size");
  // Stops at the first bad event; later events are not examined.
  for (const Event& e : batch.events) {
    if (auto err = ValidateEvent(e.name, e.properties)) return err;
  }
  return std::nullopt;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) {
      // Each byte of an invalid sequence is shown on its own.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[static_cast<size_t>(start)]));
      i = start + 1;
      continue;
    }
    switch (c) {
      // The named escapes are checked before the generic control-byte rule, so a newline becomes
      // \n rather than \x0a.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (isPrintable(c)) {
      // Printable characters are copied as their original bytes, so "é" stays as it is.
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += fmt::format("\\U{:08x}", c);
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> encodeBatch(const Batch& batch) {
  // ordered_json keeps insertion order, so the envelope is always written as schema_version,
  // app_version, platform, events.
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const Event& e : batch.events) {
    nlohmann::ordered_json ev;
    ev["name"] = e.name;
    // The sorted object type orders the members by name.
    ev["properties"] = e.properties.is_null() ? nlohmann::json::object() : e.properties;
    events.push_back(std::move(ev));
  }
  nlohmann::ordered_json body;
  body["schema_version"] = batch.schemaVersion;
  body["app_version"] = batch.appVersion;
  body["platform"] = batch.platform;
  body["events"] = std::move(events);
  try {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

}  // namespace tovana::telemetry_contract
