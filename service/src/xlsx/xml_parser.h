// The bounded XML reader under the workbook reader: expat fed in slices, with the nesting depth
// and every token bounded, document type and entity declarations refused, the parser's buffers
// wiped before they are freed, and the events handed to one handler by local name.
#pragma once

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "xlsx/read_limits.h"

namespace tovana::xlsx {

// Element and attribute names arrive from expat as "namespace-uri<sep>local-name" (or the local
// name alone when unqualified), so any prefix works.
inline constexpr char kNsSep = '\x01';

std::string_view localName(const XML_Char* name);
// An unqualified attribute by name.
const char* attr(const XML_Char** atts, const char* name);
// The relationship-id attribute ("r:id" under any prefix).
const char* relId(const XML_Char** atts);

// Attribute values a handler keeps (names, targets, format codes) are short in any real
// workbook; longer ones are refused rather than held, times the number of elements.
inline constexpr size_t kMaxKeptAttribute = 4096;
inline bool tooLong(const char* v) { return v != nullptr && std::strlen(v) > kMaxKeptAttribute; }

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, const XML_Char** atts) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
  // A handler sets this to stop parsing with a reason.
  std::optional<Error> failure;
};

class XmlParser {
 public:
  XmlParser(XmlHandler& h, const ReadLimits& lim);
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Parses the next `n` bytes of the document; `last` ends it.
  Status feed(const char* data, size_t n, bool last);

 private:
  static void stopWith(void* ud, Error e);
  static void onStart(void* ud, const XML_Char* name, const XML_Char** atts);
  static void onEnd(void* ud, const XML_Char* name);
  static void onText(void* ud, const XML_Char* s, int len);
  static void onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int);
  static void onEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*);

  XmlHandler& h_;
  const ReadLimits& lim_;
  XML_Parser p_;
  uint64_t fed_ = 0;
  uint32_t depth_ = 0;
};

}  // namespace tovana::xlsx
