// Read access to a workbook package held in memory (libzip): its entry count, whether a part is
// there, and one part inflated through the bounded XML parser, every inflated byte counted
// against the package's limit and the part's own. Part names match exactly, then ignoring case.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "xlsx/read_limits.h"
#include "xlsx/xml_parser.h"

namespace tovana::xlsx {

class ZipPackage {
 public:
  // `limits` must outlive the package.
  explicit ZipPackage(const ReadLimits& limits) : limits_(limits) {}
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // Opens the package over `bytes`, which must outlive it. Once only.
  Status open(std::string_view bytes);
  // The entries of the package's directory; negative when it cannot say.
  int64_t entries() const;
  bool hasPart(const std::string& name) const;
  // Inflates one part through `handler`; at most `partLimit` bytes of it.
  Status parsePart(const std::string& name, XmlHandler& handler, uint64_t partLimit);

 private:
  const ReadLimits& limits_;
  zip_t* zip_ = nullptr;
  uint64_t inflated_ = 0;  // all parts so far
};

}  // namespace tovana::xlsx
