/*
 * Parses a multipart/form-data body that is already wholly in memory. parseHeaderParams splits a
 * header value into its lower-cased value and its parameters. multipartBoundary uses it on the
 * Content-Type, and parseMultipart uses it on each part's Content-Disposition while walking the
 * body from delimiter to delimiter. Every part's data is a string_view into the body, so the form
 * is valid only while that body lives. file and value then return the first part of a field name,
 * told apart by whether it carries a file name.
 */
#include "api/multipart.h"

#include "common/text.h"

namespace tovana::api {

namespace {

bool isTokenChar(char c) {
  // Control bytes, the blank, DEL and non-ASCII bytes fall outside a token, as do the separators
  // listed below.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 2231 extended value: charset'language'percent-encoded. Only UTF-8 and US-ASCII are decoded.
std::optional<std::string> decodeExtValue(std::string_view v) {
  // Both apostrophes must be present; the language between them is skipped, and only the charset
  // before the first one is checked, lower-cased.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = asciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  std::string_view enc = v.substr(q2 + 1);
  for (size_t i = 0; i < enc.size(); i++) {
    if (enc[i] == '%') {
      // A '%' needs two characters after it: in "a%4" the escape at index 1 has only one, and the
      // whole value is rejected; "%41" gives h=4, l=1, the byte 65.
      if (i + 2 >= enc.size()) return std::nullopt;
      int h = hexValue(enc[i + 1]), l = hexValue(enc[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(enc[i]);
    }
  }
  return out;
}

std::string baseName(std::string_view name) {
  // Only what follows the last '/' or '\' is kept, so "C:\dir\a.xlsx" becomes "a.xlsx", and a name
  // ending in a separator becomes empty.
  size_t pos = name.find_last_of("/\\");
  if (pos != std::string_view::npos) name = name.substr(pos + 1);
  return std::string(name);
}

}  // namespace

Result<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> parseHeaderParams(
    std::string_view s) {
  static const Error bad("mime: invalid media parameter");
  size_t i = 0;
  skipSpace(s, i);
  size_t start = i;
  while (i < s.size() && (isTokenChar(s[i]) || s[i] == '/')) i++;
  if (i == start) return Error("mime: no media type");
  std::string value = asciiLower(s.substr(start, i - start));
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> extended;
  for (;;) {
    skipSpace(s, i);
    if (i >= s.size()) break;
    // After the value and after each parameter only a ';' may follow.
    if (s[i] != ';') return bad;
    i++;
    skipSpace(s, i);
    if (i >= s.size()) break;  // a trailing semicolon is tolerated
    size_t ks = i;
    while (i < s.size() && isTokenChar(s[i])) i++;
    if (i == ks) return bad;
    std::string key = asciiLower(s.substr(ks, i - ks));
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '=') return bad;
    i++;
    skipSpace(s, i);
    std::string val;
    // In a quoted value a backslash takes the next character literally; a quote that is never
    // closed fails the whole header.
    if (i < s.size() && s[i] == '"') {
      i++;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) {
          val.push_back(s[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          val.push_back(c);
        }
      }
      if (!closed) return bad;
    } else {
      size_t vs = i;
      while (i < s.size() && isTokenChar(s[i])) i++;
      if (i == vs) return bad;
      val = std::string(s.substr(vs, i - vs));
    }
    // A plain parameter name seen twice fails the whole header.
    for (const auto& p : params)
      if (p.first == key) return Error("mime: duplicate parameter name");
    // A starred name holds an RFC 2231 extended value stored under the name without its star; one
    // that fails to decode is dropped rather than failing the header.
    if (!key.empty() && key.back() == '*') {
      auto dec = decodeExtValue(val);
      if (dec) extended.emplace_back(key.substr(0, key.size() - 1), *dec);
      continue;
    }
    params.emplace_back(std::move(key), std::move(val));
  }
  // An extended value takes the place of the plain one of the same name.
  for (auto& [k, v] : extended) {
    bool replaced = false;
    for (auto& p : params) {
      if (p.first == k) {
        p.second = v;
        replaced = true;
      }
    }
    if (!replaced) params.emplace_back(k, v);
  }
  return std::make_pair(std::move(value), std::move(params));
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto parsed = parseHeaderParams(contentType);
  if (!parsed.ok()) return parsed.error();
  if (parsed->first != "multipart/form-data") return Error("request Content-Type isn't multipart/form-data");
  for (const auto& [k, v] : parsed->second) {
    if (k == "boundary") {
      // The first boundary parameter found is the one used; empty or longer than 70 characters is
      // refused.
      if (v.empty() || v.size() > 70) return Error("multipart: invalid boundary");
      return v;
    }
  }
  return Error("no multipart boundary param in Content-Type");
}

Result<MultipartForm> parseMultipart(std::string_view contentType, std::string_view body, MultipartLimits limits) {
  TOVANA_ASSIGN(std::string boundary, multipartBoundary(contentType));
  const std::string dash = "--" + boundary;
  // Inside the body a delimiter includes the CRLF before it, which therefore never ends up in the
  // previous part's data.
  const std::string delim = "\r\n" + dash;
  MultipartForm form;

  // The first delimiter may be preceded by a preamble; it must start a line.
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = 0;
  } else {
    pos = body.find(delim);
    if (pos == std::string_view::npos) return Error("multipart: NextPart: EOF");
    // Skipping the CRLF leaves pos on the dashes, as in the branch above.
    pos += 2;
  }
  for (;;) {
    pos += dash.size();
    // "--" right after the boundary closes the body; anything after it is ignored.
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    // Transport padding, then the line break that ends the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) pos++;
    if (body.substr(pos, 2) != "\r\n") return Error("multipart: malformed delimiter line");
    pos += 2;
    // Checked before each part is read, so maxParts = 1000 allows exactly 1000 parts.
    if (form.parts.size() >= limits.maxParts) return Error("multipart: too many parts");

    size_t headersEnd = body.find("\r\n\r\n", pos);
    size_t headerLen;
    // A CRLF right after the delimiter line means an empty header block. Otherwise headerLen keeps
    // the last header's CRLF, so every line split below ends in one.
    if (body.substr(pos, 2) == "\r\n") {
      headersEnd = pos;  // no headers at all
      headerLen = 0;
    } else {
      if (headersEnd == std::string_view::npos) return Error("multipart: unexpected end of part headers");
      headerLen = headersEnd + 2 - pos;
    }
    if (headerLen > limits.maxHeaderBytes) return Error("multipart: part headers too large");
    MultipartPart part;
    bool sawDisposition = false;
    std::string_view headers = body.substr(pos, headerLen);
    size_t hp = 0;
    while (hp < headers.size()) {
      size_t eol = headers.find("\r\n", hp);
      std::string_view line = headers.substr(hp, eol - hp);
      hp = eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Error("multipart: malformed part header");
      std::string key = asciiLower(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      // Only the first Content-Disposition is read; one that fails to parse or isn't form-data
      // leaves the part with an empty name.
      if (key == "content-disposition" && !sawDisposition) {
        sawDisposition = true;
        auto params = parseHeaderParams(value);
        if (!params.ok() || params->first != "form-data") continue;
        for (const auto& [k, v] : params->second) {
          if (k == "name") part.name = v;
          if (k == "filename") part.filename = v;
        }
      } else if (key == "content-type") {
        // A later Content-Type replaces an earlier one.
        part.contentType = value;
      }
    }
    if (part.filename) {
      // A file name is made valid UTF-8 and cut to its last path element; a name left empty counts
      // as none, which turns the part into a value.
      std::string fn = baseName(toValidUtf8(*part.filename));
      if (fn.empty()) {
        part.filename.reset();
      } else {
        part.filename = fn;
      }
    }
    // The data starts two bytes past headersEnd when there were no headers, and four past it,
    // after the blank line, otherwise.
    size_t dataStart = headerLen == 0 ? headersEnd + 2 : headersEnd + 4;
    size_t next = body.find(delim, dataStart);
    if (next == std::string_view::npos) return Error("multipart: unexpected EOF in part body");
    part.data = body.substr(dataStart, next - dataStart);
    form.parts.push_back(std::move(part));
    // The part's data stops before the next delimiter's CRLF; skipping that CRLF puts pos back on
    // the dashes for the next round.
    pos = next + 2;
  }
}

const MultipartPart* MultipartForm::file(std::string_view name) const {
  // The first match in body order wins.
  for (const auto& p : parts)
    if (p.name == name && p.filename) return &p;
  return nullptr;
}

std::optional<std::string> MultipartForm::value(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name && !p.filename) return std::string(p.data);
  return std::nullopt;
}

}  // namespace tovana::api
