#include "api/json.h"

#include <sodium.h>

#include <limits>

namespace tovana::api {

const Sentinel errInvalidBody{"request body is invalid"};

namespace {

// Escapes "<", ">" and "&" so that an answer pasted into a page never reads as markup. These
// bytes occur in the encoded text only inside strings, so a plain pass over it is enough.
std::string escapeMarkup(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 1);
  for (char c : in) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

template <typename J>
std::string encode(const J& value) {
  try {
    return escapeMarkup(value.dump(-1, ' ', false, J::error_handler_t::replace));
  } catch (const std::exception&) {
    return "null\n";
  }
}

Status invalid() { return Error(errInvalidBody); }

}  // namespace

std::string encodeJSON(const nlohmann::json& value) { return encode(value); }
std::string encodeJSON(const nlohmann::ordered_json& value) { return encode(value); }

JsonFields& JsonFields::text(std::string name, std::string* out) {
  fields_.push_back({std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_string()) return invalid();
                       *out = v.get<std::string>();
                       return {};
                     }});
  return *this;
}

JsonFields& JsonFields::boolean(std::string name, bool* out) {
  fields_.push_back({std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_boolean()) return invalid();
                       *out = v.get<bool>();
                       return {};
                     }});
  return *this;
}

namespace {
Result<int64_t> integral(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Error(errInvalidBody);
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return Error(errInvalidBody);
}
}  // namespace

JsonFields& JsonFields::integer(std::string name, int64_t* out) {
  fields_.push_back({std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       auto n = integral(v);
                       if (!n.ok()) return n.error();
                       *out = *n;
                       return {};
                     }});
  return *this;
}

JsonFields& JsonFields::number(std::string name, double* out) {
  fields_.push_back({std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_number()) return invalid();
                       *out = v.get<double>();
                       return {};
                     }});
  return *this;
}

JsonFields& JsonFields::optionalText(std::string name, std::optional<std::string>* out) {
  fields_.push_back({std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_string()) return invalid();
                       *out = v.get<std::string>();
                       return {};
                     }});
  return *this;
}

JsonFields& JsonFields::optionalBoolean(std::string name, std::optional<bool>* out) {
  fields_.push_back({std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_boolean()) return invalid();
                       *out = v.get<bool>();
                       return {};
                     }});
  return *this;
}

JsonFields& JsonFields::optionalInteger(std::string name, std::optional<int64_t>* out) {
  fields_.push_back({std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       auto n = integral(v);
                       if (!n.ok()) return n.error();
                       *out = *n;
                       return {};
                     }});
  return *this;
}

JsonFields& JsonFields::textList(std::string name, std::vector<std::string>* out) {
  fields_.push_back({std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_array()) return invalid();
                       std::vector<std::string> list;
                       for (const auto& e : v) {
                         if (e.is_null()) {
                           list.emplace_back();
                         } else if (e.is_string()) {
                           list.push_back(e.get<std::string>());
                         } else {
                           return invalid();
                         }
                       }
                       *out = std::move(list);
                       return {};
                     }});
  return *this;
}

JsonFields& JsonFields::textMap(std::string name, std::map<std::string, std::string>* out) {
  fields_.push_back({std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_object()) return invalid();
                       for (const auto& [k, e] : v.items()) {
                         if (e.is_null()) {
                           (*out)[k];
                         } else if (e.is_string()) {
                           (*out)[k] = e.get<std::string>();
                         } else {
                           return invalid();
                         }
                       }
                       return {};
                     }});
  return *this;
}

JsonFields& JsonFields::object(std::string name, const JsonFields* nested) {
  fields_.push_back(
      {std::move(name), [nested](const nlohmann::ordered_json& v) -> Status { return nested->decode(v); }});
  return *this;
}

JsonFields& JsonFields::custom(std::string name, std::function<Status(const nlohmann::ordered_json&)> fn) {
  fields_.push_back({std::move(name), [fn = std::move(fn)](const nlohmann::ordered_json& v) -> Status {
                       if (!fn(v).ok()) return invalid();
                       return {};
                     }});
  return *this;
}

const JsonFields::Field* JsonFields::find(std::string_view member) const {
  for (const auto& f : fields_) {
    if (f.name == member) return &f;
  }
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.name, member)) return &f;
  }
  return nullptr;
}

Status JsonFields::decode(const nlohmann::ordered_json& value) const {
  if (value.is_null()) return {};
  if (!value.is_object()) return invalid();
  for (const auto& [name, v] : value.items()) {
    const Field* f = find(name);
    if (f == nullptr) return invalid();
    if (v.is_null()) continue;
    if (!f->set(v).ok()) return invalid();
  }
  return {};
}

Result<nlohmann::ordered_json> parseOneValue(std::string_view text) {
  try {
    // Strict parse: the whole text must be one value, white space around it allowed.
    return nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const std::exception&) {
    return Error(errInvalidBody);
  }
}

Result<nlohmann::ordered_json> readJSONValue(Request& req) {
  auto body = req.readAll(kJSONBodyLimit);
  if (!body.ok()) return Error(errInvalidBody);
  auto value = parseOneValue(*body);
  // Bodies carry passwords (set-up, sign-in, backups): leave no copy of the raw text behind.
  sodium_memzero(body->data(), body->size());
  return value;
}

Status decodeJSON(std::string_view text, const JsonFields& fields) {
  auto v = parseOneValue(text);
  if (!v.ok()) return v.error();
  return fields.decode(*v);
}

Status readJSON(Request& req, const JsonFields& fields) {
  auto v = readJSONValue(req);
  if (!v.ok()) return v.error();
  return fields.decode(*v);
}

}  // namespace tovana::api
