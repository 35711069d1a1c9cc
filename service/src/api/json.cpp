#include "api/json.h"

#include <nlohmann/json.hpp>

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
  add(std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_string()) return invalid();
                       *out = v.get<std::string>();
                       return {};
                     });
  return *this;
}

JsonFields& JsonFields::boolean(std::string name, bool* out) {
  add(std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_boolean()) return invalid();
                       *out = v.get<bool>();
                       return {};
                     });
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
  add(std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       auto n = integral(v);
                       if (!n.ok()) return n.error();
                       *out = *n;
                       return {};
                     });
  return *this;
}

JsonFields& JsonFields::number(std::string name, double* out) {
  add(std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_number()) return invalid();
                       *out = v.get<double>();
                       return {};
                     });
  return *this;
}

JsonFields& JsonFields::optionalText(std::string name, std::optional<std::string>* out) {
  add(std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_string()) return invalid();
                       *out = v.get<std::string>();
                       return {};
                     });
  return *this;
}

JsonFields& JsonFields::optionalBoolean(std::string name, std::optional<bool>* out) {
  add(std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       if (!v.is_boolean()) return invalid();
                       *out = v.get<bool>();
                       return {};
                     });
  return *this;
}

JsonFields& JsonFields::optionalInteger(std::string name, std::optional<int64_t>* out) {
  add(std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
                       auto n = integral(v);
                       if (!n.ok()) return n.error();
                       *out = *n;
                       return {};
                     });
  return *this;
}

JsonFields& JsonFields::textList(std::string name, std::vector<std::string>* out) {
  add(std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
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
                     });
  return *this;
}

JsonFields& JsonFields::textMap(std::string name, std::map<std::string, std::string>* out) {
  add(std::move(name), [out](const nlohmann::ordered_json& v) -> Status {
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
                     });
  return *this;
}

JsonFields& JsonFields::object(std::string name, const JsonFields* nested) {
  add(std::move(name), [nested](const nlohmann::ordered_json& v) -> Status { return nested->decode(v); });
  return *this;
}

JsonFields& JsonFields::custom(std::string name, std::function<Status(const nlohmann::ordered_json&)> fn) {
  add(std::move(name), [fn = std::move(fn)](const nlohmann::ordered_json& v) -> Status {
                       if (!fn(v).ok()) return invalid();
                       return {};
                     });
  return *this;
}

namespace {

std::string asciiLowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

JsonFields& JsonFields::add(std::string name, std::function<Status(const nlohmann::ordered_json&)> set) {
  const size_t i = fields_.size();
  exact_.emplace(name, i);         // the first declaration of a name wins
  folded_.emplace(asciiLowerText(name), i);
  fields_.push_back({std::move(name), std::move(set)});
  return *this;
}

const JsonFields::Field* JsonFields::find(std::string_view member) const {
  auto it = exact_.find(std::string(member));
  if (it == exact_.end()) it = folded_.find(asciiLowerText(member));
  if (it == folded_.end()) return nullptr;
  return &fields_[it->second];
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

namespace {

using ojson = nlohmann::ordered_json;
using ObjectItems = std::vector<std::pair<const std::string, ojson>>;  // what an ordered object is made of

// Builds one JSON value from the parser's events in time linear in the text. The library's own
// ordered objects look every member up by a linear search, so a body of many members took
// quadratic time; here each open object keeps a table of its member names. With `record`, the
// top-level object is not built at all: each member is looked up among the declared ones as its
// name arrives (the parse stops at the first undeclared one) and handed over once its value is
// complete. The parse stops, too, as soon as one array or object too many is open, so that no
// value handed over is deeper than kJSONDepthLimit.
class LinearBuilder {
 public:
  explicit LinearBuilder(const JsonFields* record) : record_(record) {}

  bool null() { return value(ojson(nullptr)); }
  bool boolean(bool v) { return value(ojson(v)); }
  bool number_integer(int64_t v) { return value(ojson(v)); }
  bool number_unsigned(uint64_t v) { return value(ojson(v)); }
  bool number_float(double v, const std::string&) { return value(ojson(v)); }
  bool string(std::string& v) { return value(ojson(std::move(v))); }
  bool binary(ojson::binary_t&) { return false; }
  bool start_object(size_t) {
    if (!enter()) return false;
    if (record_ != nullptr && !inRecord_ && stack_.empty() && !done_) {
      inRecord_ = true;
      return true;
    }
    stack_.push_back(Frame{ojson::object(), {}, {}});
    return true;
  }
  bool key(std::string& k) {
    if (inRecord_ && stack_.empty()) {
      member_ = record_->find(k);
      return member_ != nullptr;
    }
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    --depth_;
    if (inRecord_ && stack_.empty()) {
      inRecord_ = false;
      done_ = true;
      return true;
    }
    return close();
  }
  bool start_array(size_t) {
    if (!enter()) return false;
    if (record_ != nullptr && !inRecord_ && stack_.empty()) return false;  // a record is an object
    stack_.push_back(Frame{ojson::array(), {}, {}});
    return true;
  }
  bool end_array() {
    --depth_;
    return close();
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  ojson take() { return std::move(root_); }

 private:
  struct Frame {
    ojson value;
    std::string key;                                // the member whose value comes next
    std::unordered_map<std::string, size_t> index;  // member name to its place
  };

  bool enter() { return ++depth_ <= kJSONDepthLimit; }

  bool close() {
    ojson v = std::move(stack_.back().value);
    stack_.pop_back();
    return value(std::move(v));
  }

  bool value(ojson v) {
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.value.is_array()) {
        f.value.get_ref<ojson::array_t&>().push_back(std::move(v));
        return true;
      }
      auto& items = static_cast<ObjectItems&>(f.value.get_ref<ojson::object_t&>());
      auto [it, added] = f.index.emplace(f.key, items.size());
      if (added) {
        items.emplace_back(std::move(f.key), std::move(v));
      } else {
        items[it->second].second = std::move(v);
      }
      return true;
    }
    if (inRecord_) {
      if (v.is_null()) return true;
      return member_->set(v).ok();
    }
    if (record_ != nullptr && !v.is_null()) return false;  // a record is an object or null
    root_ = std::move(v);
    done_ = true;
    return true;
  }

  const JsonFields* record_;
  const JsonFields::Field* member_ = nullptr;
  bool inRecord_ = false;
  bool done_ = false;
  size_t depth_ = 0;
  std::vector<Frame> stack_;
  ojson root_;
};

bool parseLinear(std::string_view text, LinearBuilder& builder) {
  // The parser takes a NUL byte for the end of the input, so whatever follows one would go
  // unread. JSON has no place for a raw NUL (inside a text it must be escaped), so a text that
  // holds one is refused whole.
  if (text.find('\0') != std::string_view::npos) return false;
  try {
    // Strict: the whole text must be one value, white space around it allowed.
    return ojson::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Result<nlohmann::ordered_json> parseOneValue(std::string_view text) {
  LinearBuilder builder(nullptr);
  if (!parseLinear(text, builder)) return Error(errInvalidBody);
  return builder.take();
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
  LinearBuilder builder(&fields);
  if (!parseLinear(text, builder)) return Error(errInvalidBody);
  return {};
}

Status readJSON(Request& req, const JsonFields& fields) {
  auto body = req.readAll(kJSONBodyLimit);
  if (!body.ok()) return Error(errInvalidBody);
  Status out = decodeJSON(*body, fields);
  // Bodies carry passwords (set-up, sign-in, backups): leave no copy of the raw text behind.
  sodium_memzero(body->data(), body->size());
  return out;
}

}  // namespace tovana::api
