// The upload form parser. Input: the Content-Type header value, a line feed, then the body.
// Every part found must be a slice of the body, and a form never holds more parts than allowed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/multipart.h"

using namespace tovana::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view contentType = nl == std::string_view::npos ? input : input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  (void)parseHeaderParams(contentType);
  MultipartLimits limits;
  limits.maxParts = 8;
  limits.maxHeaderBytes = 256;
  auto form = parseMultipart(contentType, body, limits);
  if (!form.ok()) return 0;
  if (form->parts.size() > limits.maxParts) std::abort();
  for (const auto& p : form->parts) {
    if (p.data.data() < body.data() || p.data.data() + p.data.size() > body.data() + body.size()) std::abort();
    if (p.filename && p.filename->empty()) std::abort();
  }
  if (const MultipartPart* f = form->file("file"); f != nullptr && (!f->filename || f->name != "file")) std::abort();
  (void)form->value("mode");
  return 0;
}
