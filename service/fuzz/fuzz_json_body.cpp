// Request bodies through the strict JSON decoder: a record with every kind of declared member, and
// the record of every route that reads a body (the telemetry event's free-form properties taken
// through the same conversion and event rules as the route). Each input also goes in cut short
// and nested inside a free-form member to a depth around the limit. Whatever the bytes, decoding
// either fills the record or refuses with the one body error; nothing deeper than the limit and
// nothing holding a NUL byte is ever accepted; a refused body leaves no partial effect that a
// second decode of the same bytes would see differently.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "domain/voter_record.h"
#include "telemetry_contract/contract.h"

using namespace tovana;
using namespace tovana::api;

namespace {

struct Nested {
  std::string name;
  int64_t count = 0;
};

struct Record {
  std::string text;
  bool flag = false;
  int64_t integer = 0;
  double number = 0;
  std::optional<std::string> optText;
  std::optional<bool> optFlag;
  std::optional<int64_t> optInteger;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  Nested nested;
};

void decodeOnce(std::string_view text, Record& r, Status& status) {
  JsonFields nested;
  nested.text("name", &r.nested.name).integer("count", &r.nested.count);
  JsonFields fields;
  fields.text("text", &r.text)
      .boolean("flag", &r.flag)
      .integer("integer", &r.integer)
      .number("number", &r.number)
      .optionalText("opt_text", &r.optText)
      .optionalBoolean("opt_flag", &r.optFlag)
      .optionalInteger("opt_integer", &r.optInteger)
      .textList("list", &r.list)
      .textMap("map", &r.map)
      .object("nested", &nested);
  status = decodeJSON(text, fields);
}

// The members of each route's body record, by kind.
enum class Kind { kText, kBoolean, kInteger, kProperties };
struct Member {
  std::string name;
  Kind kind;
};
using RouteRecord = std::vector<Member>;

std::vector<RouteRecord> routeRecords() {
  RouteRecord voter;
  for (const auto& c : domain::voterColumns) {
    voter.push_back({std::string(c.jsonKey), c.text ? Kind::kText : Kind::kInteger});
  }
  auto texts = [](std::initializer_list<const char*> names) {
    RouteRecord r;
    for (const char* n : names) r.push_back({n, Kind::kText});
    return r;
  };
  RouteRecord restore = texts({"source", "password"});
  restore.push_back({"confirmed", Kind::kBoolean});
  return {
      texts({"idempotency_key", "organization", "workspace_name", "scope_type", "scope_name", "division_key",
             "admin_name", "admin_email", "admin_password", "telemetry"}),  // set-up
      texts({"email", "password"}),                                          // sign-in, migration
      texts({"destination"}),                                                // backup
      texts({"source", "password"}),                                         // backup inspection
      restore,
      texts({"name", "organization", "cloud_url"}),  // cloud profile
      texts({"profile_id"}),                         // activation
      texts({"telemetry"}),                          // privacy
      {{"name", Kind::kText}, {"properties", Kind::kProperties}},
      texts({"cloud_url"}),  // address check
      voter,
      texts({"name", "election_date"}),
      texts({"status"}),
      texts({"reason"}),  // mark correction
  };
}

// One route's record, declared once: decodes `text` as the route would; for the telemetry record
// the properties go on to the event rules and the stored form, as the route takes them.
class RouteDecoder {
 public:
  explicit RouteDecoder(const RouteRecord& record) {
    for (const Member& m : record) {
      switch (m.kind) {
        case Kind::kText: fields_.text(m.name, &texts_.emplace_back()); break;
        case Kind::kBoolean: fields_.boolean(m.name, &flags_.emplace_back()); break;
        case Kind::kInteger: fields_.integer(m.name, &integers_.emplace_back()); break;
        case Kind::kProperties:
          hasProperties_ = true;
          fields_.custom(m.name, [this](const nlohmann::ordered_json& v) -> Status {
            if (!v.is_object()) return Error(errInvalidBody);
            properties_ = v;
            return {};
          });
          break;
      }
    }
  }

  // The declared members point into this object.
  RouteDecoder(const RouteDecoder&) = delete;
  RouteDecoder& operator=(const RouteDecoder&) = delete;

  Status decode(std::string_view text) {
    for (auto& t : texts_) t.clear();
    properties_ = telemetry_contract::Properties::object();
    Status st = decodeJSON(text, fields_);
    if (st.ok() && hasProperties_) {
      (void)telemetry_contract::ValidateEvent(texts_.empty() ? "" : texts_.front(), properties_);
      (void)properties_.dump();
    }
    return st;
  }

 private:
  std::deque<std::string> texts_;
  std::deque<bool> flags_;
  std::deque<int64_t> integers_;
  telemetry_contract::Properties properties_ = telemetry_contract::Properties::object();
  bool hasProperties_ = false;
  JsonFields fields_;
};

// Arrays and objects open at once in a text already known to be JSON.
size_t depthOf(std::string_view text) {
  size_t depth = 0, most = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return most;
}

void checkRefusal(const Status& st, std::string_view text) {
  if (!st.ok() && !st.error().is(errInvalidBody)) std::abort();
  if (st.ok() && (text.find('\0') != std::string_view::npos || depthOf(text) > kJSONDepthLimit)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Record a, b;
  Status sa, sb;
  decodeOnce(text, a, sa);
  decodeOnce(text, b, sb);
  if (sa.ok() != sb.ok()) std::abort();
  checkRefusal(sa, text);
  if (sa.ok() && (a.text != b.text || a.integer != b.integer || a.list != b.list || a.map != b.map)) std::abort();

  // Whatever parses must encode as one value and a line feed that parses again.
  auto v = parseOneValue(text);
  if (v.ok()) {
    if (depthOf(text) > kJSONDepthLimit) std::abort();
    const std::string out = encodeJSON(*v);
    if (out.empty() || out.back() != '\n' || !parseOneValue(out).ok()) std::abort();
  }

  // The input itself, cut short, and nested inside the free-form member around the depth limit
  // (the input's size picks where it is cut and how deep it goes).
  const size_t depth = size % (kJSONDepthLimit + 8);
  std::string arrays = R"({"name":"cloud_offer_viewed","properties":{"feature":)" + std::string(depth, '[');
  arrays.append(text).append(depth, ']').append("}}");
  std::string objects = R"({"name":"cloud_offer_viewed","properties":)";
  for (size_t i = 0; i < depth; i++) objects += "{\"a\":";
  objects.append(text.empty() ? std::string_view("null") : text).append(depth + 1, '}');
  const std::string_view variants[] = {text, text.substr(0, size * (size % 8) / 8), arrays, objects};
  static std::deque<RouteDecoder> decoders = [] {
    std::deque<RouteDecoder> out;
    for (const RouteRecord& r : routeRecords()) out.emplace_back(r);
    return out;
  }();
  for (RouteDecoder& d : decoders) {
    for (std::string_view body : variants) checkRefusal(d.decode(body), body);
  }
  return 0;
}
