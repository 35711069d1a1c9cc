/*
 * Implements the request and response types: percent-decoding, target splitting, a query parsed
 * once and cached, header lookup without regard to case, and body reads counted against a limit.
 * readBody is the only path to the body source. readAll and readAllSecure narrow the limit for
 * their call, loop over readBody, and restore the route's limit on every exit. Request::make gives
 * a request the in-memory StringBody as its source.
 */
#include "api/request.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tovana::api {

const Sentinel errBodyTooLarge{"request body is too large"};

namespace {

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // Each call returns the next stretch of the text, and 0 once all of it was returned.
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only A-Z are folded; every other byte must match exactly.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // A '%' with fewer than two characters after it, or with a non-hex digit, fails the whole
      // text, so "%2" and "%zz" both give nullopt.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery) {
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    rawPath.assign(target);
    rawQuery.clear();
  } else {
    rawPath.assign(target.substr(0, q));
    rawQuery.assign(target.substr(q + 1));
  }
  // A fragment is never sent by clients; drop one if it is.
  if (auto h = rawQuery.find('#'); h != std::string::npos) rawQuery.resize(h);
}

Request Request::make(std::string method, std::string target, std::string body, HeaderList headers) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  splitTarget(r.target, r.rawPath, r.rawQuery);
  // A path with a bad escape keeps its raw form instead of failing.
  r.path = percentDecode(r.rawPath, false).value_or(r.rawPath);
  r.headers = std::move(headers);
  r.setBodySource(std::make_shared<StringBody>(std::move(body)));
  return r;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

const std::vector<std::pair<std::string, std::string>>& Request::parsedQuery() const {
  // Parsed on first use only; changes to rawQuery after that are not seen.
  if (queryCache_) return *queryCache_;
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", are skipped; a key without '=' gets an empty value, so
    // hasQuery("x") is true for "?x".
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = percentDecode(k, true);
    auto dv = percentDecode(v, true);
    // A pair with a bad escape is skipped, as if it had not been sent.
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  queryCache_ = std::move(out);
  return *queryCache_;
}

std::string Request::query(std::string_view name) const {
  for (const auto& [k, v] : parsedQuery()) {
    // The first pair wins, so "?page=2&page=3" gives "2".
    if (k == name) return v;
  }
  return {};
}

bool Request::hasQuery(std::string_view name) const {
  for (const auto& kv : parsedQuery()) {
    if (kv.first == name) return true;
  }
  return false;
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : parsedQuery()) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

Result<size_t> Request::readBody(char* buf, size_t n) {
  // Without a source the body counts as read and empty; n = 0 returns 0 without ending the body.
  if (bodyDone_ || !body_ || n == 0) {
    if (!body_) bodyDone_ = true;
    return size_t{0};
  }
  // Ask for one byte beyond the limit so that an overlong body is seen as such.
  size_t room = bodyLimit_ - std::min(bodyLimit_, bodyRead_);
  size_t want = std::min(n, room + 1);
  auto got = body_->read(buf, want);
  if (!got.ok()) return got.error();
  if (*got == 0) {
    bodyDone_ = true;
    return size_t{0};
  }
  bodyRead_ += *got;
  if (bodyRead_ > bodyLimit_) return Error(errBodyTooLarge);
  return *got;
}

Result<std::string> Request::readAll(size_t limit) {
  size_t saved = bodyLimit_;
  // The limit can only be narrowed here, and it is put back on both the failing and the successful
  // path.
  bodyLimit_ = std::min(bodyLimit_, limit);
  std::string out;
  char buf[65536];
  for (;;) {
    auto got = readBody(buf, sizeof buf);
    if (!got.ok()) {
      bodyLimit_ = saved;
      return got.error();
    }
    if (*got == 0) break;
    out.append(buf, *got);
  }
  bodyLimit_ = saved;
  return out;
}

Result<SecureBytes> Request::readAllSecure(size_t limit) {
  const size_t saved = bodyLimit_;
  bodyLimit_ = std::min(bodyLimit_, limit);
  size_t declared = 0;
  // A missing, non-numeric or partly numeric Content-Length counts as 0, so the buffer starts
  // empty and every byte comes through the chunk.
  if (auto cl = header("Content-Length")) {
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), declared);
    if (ec != std::errc() || p != cl->data() + cl->size()) declared = 0;
  }
  // Capped at the limit: with Content-Length 5000 and a 1 MiB limit the buffer is 5000 bytes, and
  // a declared length above the limit allocates only the limit.
  SecureBytes out(std::min(declared, bodyLimit_));
  size_t got = 0;
  char chunk[16384];
  Status result;
  for (;;) {
    // Straight into the buffer while it has room; past it (no length declared) through a chunk
    // that is appended, which moves the buffer only through SecureBytes' wiping growth.
    const bool room = got < out.size();
    auto n = room ? readBody(reinterpret_cast<char*>(out.data()) + got, out.size() - got)
                  : readBody(chunk, sizeof chunk);
    if (!n.ok()) {
      result = n.error();
      break;
    }
    if (*n == 0) break;
    if (room) {
      got += *n;
    } else {
      out.append(reinterpret_cast<const uint8_t*>(chunk), *n);
      // After an append, got equals the full size, so later reads keep going through the chunk.
      got = out.size();
    }
  }
  // The stack chunk is wiped on every exit, a failed read included.
  zeroBytes(chunk, sizeof chunk);
  bodyLimit_ = saved;
  if (!result.ok()) return result.error();
  // A body shorter than its declared length leaves unused room, which is cut off here.
  out.truncate(got);
  return out;
}

void Response::setHeader(std::string_view name, std::string value) {
  // Every value under the name, in any case, is removed before the new one is appended at the end.
  std::erase_if(headers, [&](const auto& kv) { return equalsIgnoreCase(kv.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace tovana::api
