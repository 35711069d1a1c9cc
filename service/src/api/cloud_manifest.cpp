#include "api/cloud_manifest.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/json.h"
#include "common/text.h"

namespace tovana::api {
namespace {

using json = nlohmann::json;

// Reads the manifest in document order so that type errors, duplicate members and the
// exact-then-case-insensitive member names behave like the service's body decoding.
class ManifestReader : public nlohmann::json_sax<json> {
 public:
  explicit ManifestReader(CloudInstanceManifest& m) : m_(m) {}

  bool null() override { return scalar(Kind::kNull); }
  bool boolean(bool) override { return scalar(Kind::kOther); }
  bool number_integer(number_integer_t v) override {
    if (!declaredMember()) return scalar(Kind::kOther);
    if (field_ != 0) return false;
    m_.schemaVersion = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!declaredMember()) return scalar(Kind::kOther);
    if (field_ != 0 || v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) return false;
    m_.schemaVersion = static_cast<int64_t>(v);
    return true;
  }
  // A fraction or an exponent never fits the integer member.
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::kOther); }
  bool string(string_t& v) override {
    if (!declaredMember()) return scalar(Kind::kOther);
    if (field_ == 0) return false;
    *textField(field_) = v;
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = matchField(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { kNull, kOther };
  static constexpr std::array<std::string_view, 5> kNames = {"schema_version", "product", "launch_path",
                                                             "connection_mode", "desktop_data_sync"};
  static constexpr int kNone = -1;

  static int matchField(const std::string& k) {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (k == kNames[i]) return static_cast<int>(i);
    }
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (equalFold(k, kNames[i])) return static_cast<int>(i);
    }
    return kNone;
  }

  std::string* textField(int f) {
    switch (f) {
      case 1: return &m_.product;
      case 2: return &m_.launchPath;
      case 3: return &m_.connectionMode;
      default: return &m_.desktopDataSync;
    }
  }

  // A value directly inside the top-level object under a declared name.
  bool declaredMember() const { return depth_ == 1 && field_ != kNone; }

  bool scalar(Kind kind) {
    if (depth_ == 0) return kind == Kind::kNull;  // only an object or null fills the record
    if (declaredMember()) return kind == Kind::kNull;  // null leaves the member as it was
    return true;                                     // undeclared or nested: ignored
  }

  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ >= static_cast<int>(kJSONDepthLimit)) return false;  // as deep as no request body may go
    if (declaredMember()) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  CloudInstanceManifest& m_;
  int depth_ = 0;
  int field_ = kNone;
};

}  // namespace

Result<CloudInstanceManifest> parseCloudManifest(std::string_view body) {
  CloudInstanceManifest m;
  ManifestReader reader(m);
  bool ok = false;
  // The parser would take a NUL byte for the end of the text and ignore what follows it.
  if (body.find('\0') != std::string_view::npos) return Error(std::string(kCloudMsgInvalidManifest));
  try {
    ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return Error(std::string(kCloudMsgInvalidManifest));
  return m;
}

}  // namespace tovana::api
