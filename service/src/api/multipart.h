// A small multipart/form-data parser for the workbook upload. The whole body is already in memory
// (the route caps it), so parts are slices of it; nothing is ever spilled to disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tovana::api {

struct MultipartPart {
  std::string name;
  // Present only when the part's disposition names a file (a part without a file name is a value).
  std::optional<std::string> filename;
  std::string contentType;
  std::string_view data;  // a slice of the body given to parseMultipart
};

struct MultipartForm {
  std::vector<MultipartPart> parts;

  // The first file part with this field name.
  const MultipartPart* file(std::string_view name) const;
  // The first non-file value with this field name.
  std::optional<std::string> value(std::string_view name) const;
};

struct MultipartLimits {
  size_t maxParts = 1000;
  size_t maxHeaderBytes = 16384;  // per part
};

// The boundary of a "multipart/form-data" content type, or an error.
Result<std::string> multipartBoundary(std::string_view contentType);
// Parses a complete body. The parts point into `body`, which must outlive the form.
Result<MultipartForm> parseMultipart(std::string_view contentType, std::string_view body, MultipartLimits limits = {});

// Parameters of a header value such as `form-data; name="file"; filename="a.xlsx"`: the first
// element is the lower-cased value itself, then lower-cased parameter names with decoded values.
Result<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> parseHeaderParams(
    std::string_view value);

}  // namespace tovana::api
