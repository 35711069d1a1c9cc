// The workbook package as a zip archive of deflated parts, written straight into one buffer;
// large parts are deflated in pieces on several threads, joined into one stream per part.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tovana::xlsx {

class ZipBuilder {
 public:
  Status add(const char* name, std::string data, int level) {
    owned_.push_back(std::move(data));
    return addPieces(name, {owned_.back()}, level);
  }
  // A part made of pieces that stay owned by the caller until finish().
  Status addPieces(std::string name, std::vector<std::string_view> pieces, int level) {
    parts_.push_back({std::move(name), std::move(pieces), level});
    return {};
  }

  Result<std::string> finish();

 private:
  struct Part {
    std::string name;
    std::vector<std::string_view> pieces;
    int level;
  };

  std::deque<std::string> owned_;
  std::vector<Part> parts_;
};

}  // namespace tovana::xlsx
