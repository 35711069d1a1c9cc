#include "xlsx/xml_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/os.h"
#include "common/secure_bytes.h"

namespace tovana::xlsx {

std::string_view localName(const XML_Char* name) {
  const char* sep = std::strrchr(name, kNsSep);
  return sep == nullptr ? std::string_view(name) : std::string_view(sep + 1);
}

const char* attr(const XML_Char** atts, const char* name) {
  for (size_t i = 0; atts[i] != nullptr; i += 2) {
    if (std::strcmp(name, atts[i]) == 0) return atts[i + 1];
  }
  return nullptr;
}

const char* relId(const XML_Char** atts) {
  for (size_t i = 0; atts[i] != nullptr; i += 2) {
    std::string_view n(atts[i]);
    size_t p = n.rfind(kNsSep);
    if (p != std::string_view::npos && n.substr(p + 1) == "id" &&
        n.substr(0, p).find("relationships") != std::string_view::npos) {
      return atts[i + 1];
    }
  }
  return nullptr;
}

namespace {

// The parser's own buffers hold the inflated workbook: they are wiped before they are freed.
void* wipingMalloc(size_t n) { return std::malloc(n); }
void wipingFree(void* p) {
  if (p == nullptr) return;
  zeroBytes(p, os::allocatedSize(p));
  std::free(p);
}
void* wipingRealloc(void* p, size_t n) {
  if (p == nullptr) return std::malloc(n);
  void* q = std::malloc(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(n, os::allocatedSize(p)));
  wipingFree(p);
  return q;
}
const XML_Memory_Handling_Suite kWipingMemory{&wipingMalloc, &wipingRealloc, &wipingFree};

// Input goes to expat in slices of this size. Expat scans a token that is not complete yet again
// with every slice, so a token is refused once it passes the token bound: no token costs more
// than a few times its bytes, and the parser holds at most the bound plus one slice.
constexpr size_t kFeedSlice = 64 * 1024;

}  // namespace

XmlParser::XmlParser(XmlHandler& h, const ReadLimits& lim)
    : h_(h), lim_(lim), p_(XML_ParserCreate_MM(nullptr, &kWipingMemory, "\x01")) {
  if (p_ == nullptr) return;
#ifdef TOVANA_EXPAT_REPARSE_DEFERRAL
  // A deferred token is not scanned with every slice, and the bound below would never see it grow.
  XML_SetReparseDeferralEnabled(p_, XML_FALSE);
#endif
  XML_SetUserData(p_, this);
  XML_SetElementHandler(p_, &XmlParser::onStart, &XmlParser::onEnd);
  XML_SetCharacterDataHandler(p_, &XmlParser::onText);
  XML_SetStartDoctypeDeclHandler(p_, &XmlParser::onDoctype);
  XML_SetEntityDeclHandler(p_, &XmlParser::onEntity);
}

XmlParser::~XmlParser() {
  if (p_ != nullptr) XML_ParserFree(p_);
}

Status XmlParser::feed(const char* data, size_t n, bool last) {
  if (p_ == nullptr) return invalidWorkbook("out of memory");
  size_t done = 0;
  do {
    if (lim_.cancelled && lim_.cancelled()) return Error(errReadCancelled);
    size_t k = std::min(kFeedSlice, n - done);
    bool final = last && done + k == n;
    if (XML_Parse(p_, data + done, static_cast<int>(k), final ? 1 : 0) != XML_STATUS_OK) {
      if (h_.failure) return *h_.failure;
      return invalidWorkbook(fmt::format("XML error at line {}: {}", XML_GetCurrentLineNumber(p_),
                                         XML_ErrorString(XML_GetErrorCode(p_))));
    }
    if (h_.failure) return *h_.failure;
    done += k;
    fed_ += k;
    // What expat holds unparsed is the token it has not seen the end of.
    XML_Index at = XML_GetCurrentByteIndex(p_);
    if (at >= 0 && fed_ - static_cast<uint64_t>(at) > lim_.maxTokenBytes) {
      return beyondReadLimit("an XML token is beyond the size limit");
    }
  } while (done < n);
  return {};
}

void XmlParser::stopWith(void* ud, Error e) {
  auto* self = static_cast<XmlParser*>(ud);
  if (!self->h_.failure) self->h_.failure = std::move(e);
  XML_StopParser(self->p_, XML_FALSE);
}

void XmlParser::onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* self = static_cast<XmlParser*>(ud);
  if (++self->depth_ > self->lim_.maxDepth) return stopWith(ud, beyondReadLimit("elements nest too deeply"));
  self->h_.start(localName(name), atts);
  if (self->h_.failure) XML_StopParser(self->p_, XML_FALSE);
}

void XmlParser::onEnd(void* ud, const XML_Char* name) {
  auto* self = static_cast<XmlParser*>(ud);
  --self->depth_;
  self->h_.end(localName(name));
  if (self->h_.failure) XML_StopParser(self->p_, XML_FALSE);
}

void XmlParser::onText(void* ud, const XML_Char* s, int len) {
  auto* self = static_cast<XmlParser*>(ud);
  self->h_.text(std::string_view(s, static_cast<size_t>(len)));
  if (self->h_.failure) XML_StopParser(self->p_, XML_FALSE);
}

void XmlParser::onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stopWith(ud, beyondReadLimit("document type declarations are not accepted"));
}

void XmlParser::onEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                         const XML_Char*, const XML_Char*) {
  stopWith(ud, beyondReadLimit("entity declarations are not accepted"));
}

}  // namespace tovana::xlsx
