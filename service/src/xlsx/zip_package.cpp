/*
 * Reads a workbook package held in memory through libzip. open wraps the caller's bytes in a
 * buffer source (freep 0, so libzip never frees them) and opens it read-only. parsePart finds one
 * part, inflates it in 256 KiB reads and feeds each read to the XML parser. Bytes count against
 * the part's own limit and against inflated_, a total that keeps growing across every parsePart
 * call on the same package.
 */
#include "xlsx/zip_package.h"

#include <fmt/format.h>

#include <string>

#include "common/secure_bytes.h"

namespace tovana::xlsx {

ZipPackage::~ZipPackage() {
  if (zip_ != nullptr) zip_discard(zip_);
}

Status ZipPackage::open(std::string_view bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (src == nullptr) {
    zip_error_fini(&ze);
    return invalidWorkbook("cannot read the package");
  }
  // If opening fails, the source still belongs to this code and is freed below; once it succeeds,
  // the archive owns it.
  zip_ = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (zip_ == nullptr) {
    zip_source_free(src);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return invalidWorkbook(why);
  }
  zip_error_fini(&ze);
  return {};
}

int64_t ZipPackage::entries() const { return zip_get_num_entries(zip_, 0); }

Status ZipPackage::parsePart(const std::string& name, XmlHandler& handler, uint64_t partLimit) {
  zip_int64_t idx = zip_name_locate(zip_, name.c_str(), 0);
  // An exact name match wins; a match that ignores case is the fallback.
  if (idx < 0) idx = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) return invalidWorkbook(fmt::format("missing part {}", name));
  zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(idx), 0);
  if (f == nullptr) return invalidWorkbook(fmt::format("cannot open part {}", name));
  XmlParser parser(handler, limits_);
  // Holds inflated workbook text: wiped when done.
  SecureBytes buf(256 * 1024);
  uint64_t partBytes = 0;
  Status result;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      result = invalidWorkbook(fmt::format("cannot inflate part {}", name));
      break;
    }
    partBytes += static_cast<uint64_t>(n);
    inflated_ += static_cast<uint64_t>(n);
    // Limits are checked before the bytes reach the parser, so it never sees bytes past a limit:
    // with partLimit 100, reads of 80 and then 30 bytes make 110 and fail before the second feed.
    if (partBytes > partLimit || inflated_ > limits_.maxInflatedBytes) {
      result = beyondReadLimit("workbook inflates beyond the size limit");
      break;
    }
    // The final read returns 0 and is still fed, with the last flag set, so the parser can finish
    // the document.
    if (auto st = parser.feed(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n), n == 0);
        !st.ok()) {
      result = st;
      break;
    }
    if (n == 0) break;
  }
  // Every exit from the loop is a break, so the part is always closed here.
  zip_fclose(f);
  return result;
}

bool ZipPackage::hasPart(const std::string& name) const {
  return zip_name_locate(zip_, name.c_str(), 0) >= 0 || zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE) >= 0;
}

}  // namespace tovana::xlsx
