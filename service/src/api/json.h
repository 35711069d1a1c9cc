// JSON as the service writes and reads it.
// Writing: one value and a line feed; objects built from key/value pairs (nlohmann::json) come out
// in ascending key order, records (nlohmann::ordered_json) in their member order; "<", ">" and "&"
// are written as \u003c, \u003e, \u0026; invalid UTF-8 in a text is replaced, never thrown on.
// Reading: a request body holds exactly one value of at most 1 MiB (counted while reading) and
// nested at most kJSONDepthLimit arrays and objects deep, an object whose members are all declared
// (names matched exactly, else without regard to ASCII case) with the declared types; null leaves
// a member (or the whole record) at its empty value. Every refusal is the one error "request body
// is invalid".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/request.h"
#include "common/error.h"

namespace tovana::api {

extern const Sentinel errInvalidBody;  // "request body is invalid"

inline constexpr size_t kJSONBodyLimit = 1048576;
// Arrays and objects open at once, the record's own object included. Far above any body the
// service takes, and low enough that no recursive conversion or encoding of a decoded value can
// run out of stack.
inline constexpr size_t kJSONDepthLimit = 64;

std::string encodeJSON(const nlohmann::json& value);
std::string encodeJSON(const nlohmann::ordered_json& value);

// The declared members of a request record, each bound to where its value goes.
class JsonFields {
 public:
  JsonFields& text(std::string name, std::string* out);
  JsonFields& boolean(std::string name, bool* out);
  JsonFields& integer(std::string name, int64_t* out);  // integral numbers only
  JsonFields& number(std::string name, double* out);
  // Absent or null leave nullopt.
  JsonFields& optionalText(std::string name, std::optional<std::string>* out);
  JsonFields& optionalBoolean(std::string name, std::optional<bool>* out);
  JsonFields& optionalInteger(std::string name, std::optional<int64_t>* out);
  // An array of texts (null elements give empty texts).
  JsonFields& textList(std::string name, std::vector<std::string>* out);
  // An object of texts, keys kept exactly.
  JsonFields& textMap(std::string name, std::map<std::string, std::string>* out);
  // A nested record.
  JsonFields& object(std::string name, const JsonFields* nested);
  // Any other shape: `fn` receives the member's non-null value and returns an error to refuse it.
  JsonFields& custom(std::string name, std::function<Status(const nlohmann::ordered_json&)> fn);

  // Fills the record from an object (or null). Fails with errInvalidBody.
  Status decode(const nlohmann::ordered_json& value) const;

  struct Field {
    std::string name;
    std::function<Status(const nlohmann::ordered_json&)> set;  // called for non-null values
  };
  // The declared member a name stands for (exactly, else the first declared without regard to
  // ASCII case), looked up in a table; nullptr when undeclared.
  const Field* find(std::string_view member) const;

 private:
  JsonFields& add(std::string name, std::function<Status(const nlohmann::ordered_json&)> set);
  std::vector<Field> fields_;
  std::unordered_map<std::string, size_t> exact_;
  std::unordered_map<std::string, size_t> folded_;  // ASCII lower case
};

// Exactly one JSON value in `text` (white space around it allowed) nested at most
// kJSONDepthLimit deep, or errInvalidBody. Objects are
// built in linear time; a repeated member keeps its first place and takes the last value.
Result<nlohmann::ordered_json> parseOneValue(std::string_view text);
// Reads the body (at most 1 MiB) and fills the record, or errInvalidBody.
Status readJSON(Request& req, const JsonFields& fields);
// The same on a text already in memory.
Status decodeJSON(std::string_view text, const JsonFields& fields);
// Reads the body as one JSON value of at most 1 MiB, or errInvalidBody.
Result<nlohmann::ordered_json> readJSONValue(Request& req);

}  // namespace tovana::api
