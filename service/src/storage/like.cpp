#include "storage/like.h"

#include "storage/sql.h"

#include "common/os.h"
#include "common/secure_bytes.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tovana::storage {

// Our own LIKE matcher, with the engine's rule to the letter ("%" any run, "_" one character, ASCII
// letters equal in either case, other characters exactly, the text ending at a NUL, UTF-8 read as
// the engine reads it, however malformed), but with no pattern length limit and a cost linear in
// the text: the pattern is cut at its runs of "%" into pieces; the first piece must sit at the
// start, the last at the end, and each one between at its leftmost place after the one before (no
// later place leaves more room for the rest), found by a substring search that never looks back.
// The engine's own matcher backtracks, and one call over a long text with a long pattern can take
// seconds.
namespace {

constexpr uint64_t kAnyChar = uint64_t{1} << 32;  // "_": beyond every character a text can hold
constexpr size_t kWorkBetweenChecks = size_t{1} << 16;

thread_local uint64_t likeSteps = 0;

// One character as the engine's UTF-8 reader takes it (a lead byte takes every continuation byte
// that follows; overlong forms, surrogates and U+FFFE/U+FFFF read as U+FFFD).
uint32_t readChar(const unsigned char*& p) {
  static constexpr unsigned char kTrans1[] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};
  uint32_t c = *p++;
  if (c >= 0xc0) {
    c = kTrans1[c - 0xc0];
    while ((*p & 0xc0) == 0x80) c = (c << 6) + (0x3f & *p++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

uint32_t asciiLowered(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The leftmost place of a piece with no "_" in a text: Knuth-Morris-Pratt, each text character
// looked at a bounded number of times (amortised), whatever the piece.
struct PlainSearch {
  std::vector<uint32_t> fail;  // fail[i]: the longest proper border of the piece's first i + 1 characters

  void compile(const uint64_t* s, size_t m) {
    fail.assign(m, 0);
    for (size_t i = 1, k = 0; i < m; i++) {
      while (k > 0 && s[i] != s[k]) k = fail[k - 1];
      if (s[i] == s[k]) k++;
      fail[i] = static_cast<uint32_t>(k);
    }
    likeSteps += 2 * m;
  }

  // The start of the first occurrence in t[lo, hi), or npos.
  size_t find(const uint64_t* s, size_t m, const uint32_t* t, size_t lo, size_t hi) const {
    size_t k = 0;
    for (size_t j = lo; j < hi; j++) {
      while (k > 0 && s[k] != t[j]) k = fail[k - 1];
      if (s[k] == t[j] && ++k == m) {
        likeSteps += 2 * (j + 1 - lo);
        return j + 1 - m;
      }
    }
    likeSteps += 2 * (hi - lo);
    return std::string::npos;
  }
};

// The leftmost place of a piece with "_" in it: bit-parallel matching (shift-and), one step per
// text character and per 64 characters of the piece, so linear in the text for any piece a person
// types. Bit i of the state says that the piece's first i + 1 characters end at the text character
// just read.
struct WildSearch {
  struct Block {
    std::array<uint64_t, 128> ascii{};                  // characters below 128
    std::vector<std::pair<uint32_t, uint64_t>> others;  // the rest, sorted
    uint64_t any = 0;                                   // the piece's "_" places
    uint64_t of(uint32_t c) const {
      if (c < 128) return ascii[c];
      auto it = std::lower_bound(others.begin(), others.end(), std::make_pair(c, uint64_t{0}));
      return it != others.end() && it->first == c ? it->second : any;
    }
  };
  std::vector<Block> blocks;

  void compile(const uint64_t* s, size_t m) {
    blocks.assign((m + 63) / 64, Block{});
    for (size_t i = 0; i < m; i++) {
      if (s[i] == kAnyChar) blocks[i / 64].any |= uint64_t{1} << (i % 64);
    }
    for (size_t i = 0; i < m; i++) {
      Block& b = blocks[i / 64];
      const uint64_t bit = uint64_t{1} << (i % 64);
      if (s[i] == kAnyChar) continue;
      const auto c = static_cast<uint32_t>(s[i]);
      if (c < 128) continue;
      auto it = std::lower_bound(b.others.begin(), b.others.end(), std::make_pair(c, uint64_t{0}));
      if (it == b.others.end() || it->first != c) it = b.others.insert(it, {c, b.any});
      it->second |= bit;
    }
    for (size_t i = 0; i < m; i++) {
      Block& b = blocks[i / 64];
      if (s[i] != kAnyChar && s[i] < 128) b.ascii[s[i]] |= uint64_t{1} << (i % 64);
    }
    for (Block& b : blocks) {
      for (auto& mask : b.ascii) mask |= b.any;
    }
    likeSteps += m + 128 * blocks.size();
  }

  size_t find(size_t m, const uint32_t* t, size_t lo, size_t hi, std::vector<uint64_t>& state) const {
    const size_t words = blocks.size();
    state.assign(words, 0);
    const uint64_t last = uint64_t{1} << ((m - 1) % 64);
    for (size_t j = lo; j < hi; j++) {
      uint64_t carry = 1;
      for (size_t w = 0; w < words; w++) {
        const uint64_t x = state[w];
        state[w] = ((x << 1) | carry) & blocks[w].of(t[j]);
        carry = x >> 63;
      }
      if (state[words - 1] & last) {
        likeSteps += (j + 1 - lo) * words;
        return j + 1 - m;
      }
    }
    likeSteps += (hi - lo) * words;
    return std::string::npos;
  }
};

// A pattern cut at its runs of "%" into pieces of characters (ASCII lowered, "_" as kAnyChar), each
// with its search compiled when it is first needed between the ends.
struct LikePattern {
  struct Piece {
    size_t begin = 0, end = 0;
    bool wild = false;  // holds a "_"
    bool compiled = false;
    PlainSearch plain;
    WildSearch wildSearch;
  };
  std::vector<uint64_t> chars;
  std::vector<Piece> pieces;
  bool anyRun = false;  // the pattern has a "%"
  bool leadingRun = false, trailingRun = false;
  // "%", one piece of ASCII characters without "_", "%": then it matches exactly the texts whose
  // bytes hold the piece's (ASCII lowered) bytes, however the rest of them decodes, because an
  // ASCII byte is always a character of its own.
  std::string asciiInfix;
  bool isAsciiInfix = false;

  explicit LikePattern(const unsigned char* p) {
    size_t begin = 0;
    bool inRun = false;
    auto close = [&] {
      if (chars.size() <= begin) return;
      Piece& piece = pieces.emplace_back();
      piece.begin = begin;
      piece.end = chars.size();
    };
    while (*p != 0) {
      const uint32_t c = readChar(p);
      if (c == '%') {
        if (!inRun) {
          close();
          if (chars.empty()) leadingRun = true;
        }
        anyRun = inRun = true;
        begin = chars.size();
        continue;
      }
      inRun = false;
      chars.push_back(c == '_' ? kAnyChar : asciiLowered(c));
    }
    close();
    trailingRun = inRun;
    for (Piece& piece : pieces) {
      piece.wild = std::find(chars.begin() + static_cast<std::ptrdiff_t>(piece.begin),
                             chars.begin() + static_cast<std::ptrdiff_t>(piece.end), kAnyChar) !=
                   chars.begin() + static_cast<std::ptrdiff_t>(piece.end);
    }
    isAsciiInfix = leadingRun && trailingRun && pieces.size() == 1 && !pieces[0].wild &&
                   std::all_of(chars.begin(), chars.end(), [](uint64_t c) { return c < 0x80; });
    if (isAsciiInfix) {
      for (uint64_t c : chars) asciiInfix.push_back(static_cast<char>(c));
    }
  }
};

enum class Like { match, noMatch, interrupted };

class LikeMatcher {
 public:
  LikeMatcher(LikePattern& pat, const uint32_t* text, size_t n, const Context* ctx)
      : p_(pat), t_(text), n_(n), ctx_(ctx) {}

  Like run() {
    likeSteps++;
    // Every character of the pattern but "%" takes one of the text.
    if (p_.chars.size() > n_) return Like::noMatch;
    auto& pieces = p_.pieces;
    if (!p_.anyRun) {
      if (pieces.empty()) return n_ == 0 ? Like::match : Like::noMatch;
      return len(0) == n_ && at(0, 0) ? Like::match : Like::noMatch;
    }
    size_t lo = 0, hi = n_, first = 0, last = pieces.size();
    if (!p_.leadingRun) {
      if (len(0) > n_ || !at(0, 0)) return Like::noMatch;
      lo = len(0);
      first = 1;
    }
    if (!p_.trailingRun) {
      const size_t k = pieces.size() - 1, m = len(k);
      if (hi - lo < m || !at(k, n_ - m)) return Like::noMatch;
      hi = n_ - m;
      last = k;
    }
    for (size_t k = first; k < last; k++) {
      const size_t m = len(k);
      if (hi - lo < m) return Like::noMatch;
      const size_t pos = find(k, lo, hi);
      if (checkDone()) return Like::interrupted;
      if (pos == std::string::npos) return Like::noMatch;
      lo = pos + m;
    }
    return Like::match;
  }

 private:
  size_t len(size_t k) const { return p_.pieces[k].end - p_.pieces[k].begin; }

  // The piece k exactly at text position pos (which leaves room for it).
  bool at(size_t k, size_t pos) {
    const uint64_t* s = p_.chars.data() + p_.pieces[k].begin;
    const size_t m = len(k);
    size_t i = 0;
    while (i < m && (s[i] == kAnyChar || s[i] == t_[pos + i])) i++;
    likeSteps += i + 1;
    work_ += i + 1;
    return i == m;
  }

  size_t find(size_t k, size_t lo, size_t hi) {
    LikePattern::Piece& piece = p_.pieces[k];
    const uint64_t* s = p_.chars.data() + piece.begin;
    const size_t m = len(k);
    if (!piece.compiled) {
      if (piece.wild) {
        piece.wildSearch.compile(s, m);
      } else {
        piece.plain.compile(s, m);
      }
      piece.compiled = true;
    }
    work_ += (hi - lo) * (piece.wild ? piece.wildSearch.blocks.size() : 2);
    if (piece.wild) return piece.wildSearch.find(m, t_, lo, hi, state_);
    return piece.plain.find(s, m, t_, lo, hi);
  }

  // The caller gone or the store closing stops a long match, as the progress handler stops a
  // statement; looked at after each piece, which costs at most a few reads of the text.
  bool checkDone() {
    if (work_ < kWorkBetweenChecks) return false;
    work_ = 0;
    return ctx_ != nullptr && ctx_->done();
  }

  LikePattern& p_;
  const uint32_t* t_;
  size_t n_;
  const Context* ctx_;
  size_t work_ = 0;
  std::vector<uint64_t> state_;
};

// The text a folded match reads: plain ASCII as it is (the match ignores ASCII case, and a folded
// pattern holds no letter that folds to ASCII), anything else under simple case folding; cut at a
// NUL, where the match stops reading.
std::string searchForm(const unsigned char* text, size_t bytes) {
  bool ascii = true;
  for (size_t i = 0; i < bytes && ascii; i++) ascii = text[i] < 0x80;
  std::string out = ascii ? std::string(reinterpret_cast<const char*>(text), bytes)
                          : foldCase(std::string_view(reinterpret_cast<const char*>(text), bytes));
  if (size_t nul = out.find('\0'); nul != std::string::npos) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(nul), out.end(), '\0');
    out.resize(nul);
  }
  // The match lowers ASCII letters itself; lowered here, the bytes can be searched as they are.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The pattern of argument 1, compiled once per statement for as long as the argument stays the same.
class PatternArg {
 public:
  PatternArg(sqlite3_context* ctx, const unsigned char* text) : ctx_(ctx) {
    pattern_ = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 1));
    if (pattern_ == nullptr) {
      compiled_ = std::make_unique<LikePattern>(text);
      pattern_ = compiled_.get();
    }
  }
  ~PatternArg() {
    if (compiled_) {
      sqlite3_set_auxdata(ctx_, 1, compiled_.release(), [](void* v) { delete static_cast<LikePattern*>(v); });
    }
  }
  PatternArg(const PatternArg&) = delete;
  PatternArg& operator=(const PatternArg&) = delete;
  LikePattern& operator*() { return *pattern_; }

 private:
  sqlite3_context* ctx_;
  LikePattern* pattern_ = nullptr;
  std::unique_ptr<LikePattern> compiled_;
};

// One NUL-terminated text against the pattern. Register text (names, streets) must not stay behind
// in a buffer that outlives the call. The usual field's characters go on the stack, a longer text's
// into a buffer of its own: a thread-local buffer with a destructor is not safe in the Windows
// build (see storedInstant).
Like matchText(LikePattern& pattern, const unsigned char* text, size_t bytes, const Context* done) {
  uint32_t local[256];
  std::vector<uint32_t> longer;
  uint32_t* chars = local;
  if (bytes > std::size(local)) {
    longer.resize(bytes);
    chars = longer.data();
  }
  size_t n = 0;
  struct Wipe {
    uint32_t* chars;
    const size_t& n;
    ~Wipe() { std::fill(chars, chars + n, 0u); }
  } wipe{chars, n};
  while (*text != 0) chars[n++] = asciiLowered(readChar(text));
  return LikeMatcher(pattern, chars, n, done).run();
}

void setLikeResult(sqlite3_context* ctx, Like r) {
  if (r == Like::interrupted) {
    sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
  } else {
    sqlite3_result_int(ctx, r == Like::match ? 1 : 0);
  }
}

// like(text, pattern) for the SQL functions below, the text folded or not.
void likeFunction(sqlite3_context* ctx, sqlite3_value** argv, bool fold) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return;
  const auto* text = sqlite3_value_text(argv[0]);
  const auto textLen = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  const auto* patternText = sqlite3_value_text(argv[1]);
  if (text == nullptr || patternText == nullptr) return sqlite3_result_error_nomem(ctx);
  try {
    PatternArg pattern(ctx, patternText);
    const auto* done = static_cast<const Context*>(sqlite3_user_data(ctx));
    if (!fold) return setLikeResult(ctx, matchText(*pattern, text, textLen, done));
    std::string form = searchForm(text, textLen);
    const Like r = matchText(*pattern, reinterpret_cast<const unsigned char*>(form.c_str()), form.size(), done);
    zeroBytes(form);
    setLikeResult(ctx, r);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

void foldedLike(sqlite3_context* ctx, int, sqlite3_value** argv) { likeFunction(ctx, argv, true); }
void asciiLike(sqlite3_context* ctx, int, sqlite3_value** argv) { likeFunction(ctx, argv, false); }

}  // namespace

void appendSearchField(std::string& out, std::string_view field) {
  const auto* text = reinterpret_cast<const unsigned char*>(field.data());
  bool ascii = true;
  for (size_t i = 0; i < field.size() && ascii; i++) ascii = text[i] < 0x80 && text[i] != 0;
  if (ascii) {
    // The usual field: lowered as it is copied.
    const size_t at = out.size();
    out.append(field);
    for (size_t i = at; i < out.size(); i++) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
    }
  } else if (!field.empty()) {
    std::string form = searchForm(text, field.size());
    out += form;
    zeroBytes(form);
  }
  out.push_back('\0');
}

namespace {

// search_text(field, ...): each field's searchForm followed by a NUL, as one blob.
void searchText(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  try {
    std::string out;
    for (int i = 0; i < argc; i++) {
      const auto* text = sqlite3_value_text(argv[i]);
      const std::string_view field =
          text == nullptr ? std::string_view()
                          : std::string_view(reinterpret_cast<const char*>(text),
                                             static_cast<size_t>(sqlite3_value_bytes(argv[i])));
      appendSearchField(out, field);
    }
    sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
    zeroBytes(out);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

// Whether any field of a search_text blob matches, as folded_like of the field.
Like matchSearchText(LikePattern& pattern, const unsigned char* blob, size_t bytes, const Context* done) {
  if (pattern.isAsciiInfix) {
    // No field holds a NUL and the piece holds none, so a find in the whole blob is a find in
    // one of its fields.
    const std::string& piece = pattern.asciiInfix;
    likeSteps++;
    const bool found = bytes > 0 && os::findBytes(blob, bytes, piece.data(), piece.size()) != nullptr;
    return found ? Like::match : Like::noMatch;
  }
  Like r = Like::noMatch;
  // Every field ends with a NUL (a blob that does not end with one was not written by
  // search_text and matches nothing).
  for (size_t at = 0; at < bytes && r == Like::noMatch && blob[bytes - 1] == 0;) {
    const auto* field = blob + at;
    const size_t n = std::strlen(reinterpret_cast<const char*>(field));
    r = matchText(pattern, field, n, done);
    at += n + 1;
  }
  return r;
}

// search_like(search text, pattern): 1 when any of its fields matches, as folded_like of the field.
void searchLike(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return;
  const auto* blob = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
  const auto bytes = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  const auto* patternText = sqlite3_value_text(argv[1]);
  if (patternText == nullptr || (blob == nullptr && bytes > 0)) return sqlite3_result_error_nomem(ctx);
  try {
    PatternArg pattern(ctx, patternText);
    const auto* done = static_cast<const Context*>(sqlite3_user_data(ctx));
    setLikeResult(ctx, matchSearchText(*pattern, blob, bytes, done));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

uint64_t likeStepsForTesting() { return likeSteps; }

struct SearchPattern::Compiled {
  LikePattern pattern;
};

SearchPattern::SearchPattern(const std::string& pattern)
    : p_(std::make_unique<Compiled>(Compiled{LikePattern(reinterpret_cast<const unsigned char*>(pattern.c_str()))})) {}

SearchPattern::~SearchPattern() = default;

Result<bool> SearchPattern::matches(std::string_view blob, const Context* done) {
  const Like r = matchSearchText(p_->pattern, reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), done);
  if (r == Like::interrupted) return Error::withSentinel(errSqlInterrupted, "interrupted");
  return r == Like::match;
}

std::string_view SearchPattern::asciiInfix() const {
  return p_->pattern.isAsciiInfix ? std::string_view(p_->pattern.asciiInfix) : std::string_view();
}

Status registerTextFunctions(sqlite3* db, const Context* interruptWhenDone) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  void* done = const_cast<Context*>(interruptWhenDone);
  int rc = sqlite3_create_function_v2(db, kFoldedLikeFunction, 2, flags, done, foldedLike, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, kAsciiLikeFunction, 2, flags, done, asciiLike, nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, kSearchTextFunction, -1, flags, nullptr, searchText, nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, kSearchLikeFunction, 2, flags, done, searchLike, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return sqliteError(db, rc);
  return {};
}

}  // namespace tovana::storage
