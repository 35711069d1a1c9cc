// Request bodies through the strict JSON decoder: a record with every kind of declared member.
// Whatever the bytes, decoding either fills the record or refuses with the one body error, and a
// refused body leaves no partial effect that a second decode of the same bytes would see differently.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Record a, b;
  Status sa, sb;
  decodeOnce(text, a, sa);
  decodeOnce(text, b, sb);
  if (sa.ok() != sb.ok()) std::abort();
  if (!sa.ok() && !sa.error().is(errInvalidBody)) std::abort();
  if (sa.ok() && (a.text != b.text || a.integer != b.integer || a.list != b.list || a.map != b.map)) std::abort();

  // Whatever parses must encode as one value and a line feed that parses again.
  auto v = parseOneValue(text);
  if (v.ok()) {
    const std::string out = encodeJSON(*v);
    if (out.empty() || out.back() != '\n' || !parseOneValue(out).ok()) std::abort();
  }
  return 0;
}
