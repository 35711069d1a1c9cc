/*
 * Parses one e-mail address with a backtracking reader: an index into a string view that each rule
 * advances on success. parseMailAddress refuses invalid UTF-8, and mailbox tries a bare address
 * over the whole text, then a display name followed by an angle address. Comments and white space
 * are skipped, and only the local part, '@' and the domain are returned. normalizeEmail only trims
 * and lower-cases, with no parsing.
 */
#include "common/mail_address.h"

#include "common/text.h"

namespace tovana {

namespace {

// A recursive-descent reader of the RFC 5322 address grammar (with UTF-8 text as RFC 6532 allows).
// It knows mailboxes with and without display names, comments and folding white space; a group
// or a list is not one address and is refused.
class MailParser {
 public:
  explicit MailParser(std::string_view s) : s_(s) {}

  std::optional<std::string> mailbox() {
    std::string addr;
    size_t start = i_;
    // The bare form must use all the text; otherwise the index is rewound and the output cleared
    // before the name-addr form is tried from the start.
    if (addrSpec(addr) && atEnd()) return addr;
    i_ = start;
    addr.clear();
    // name-addr: an optional phrase, then an angle address.
    phrase();
    // A phrase followed by ':' starts a group, which names no single mailbox.
    if (peek() == ':') return std::nullopt;  // a group
    if (!cfws() || !eat('<') || !addrSpec(addr) || !eat('>') || !cfws() || !atEnd()) return std::nullopt;
    return addr;
  }

 private:
  bool atEnd() const { return i_ == s_.size(); }
  int peek() const { return atEnd() ? -1 : static_cast<unsigned char>(s_[i_]); }
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    i_++;
    return true;
  }
  static bool wsp(int c) { return c == ' ' || c == '\t'; }
  static bool atext(int c) {
    if (c < 0) return false;
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  static bool vchar(int c) { return (c >= 0x21 && c <= 0x7e) || c >= 0x80; }

  // Folding white space: blanks, and a line break only when a blank follows it.
  bool fws() {
    bool any = false;
    for (;;) {
      if (wsp(peek())) {
        i_++;
        any = true;
      } else if (i_ + 2 < s_.size() && s_[i_] == '\r' && s_[i_ + 1] == '\n' && wsp(s_[i_ + 2])) {
        i_ += 3;
        any = true;
      } else {
        return any;
      }
    }
  }
  bool comment() {
    if (!eat('(')) return false;
    // Comments nest: depth counts open parentheses, text that ends before depth is back to zero is
    // malformed, and a backslash escapes any one following byte.
    int depth = 1;
    while (depth > 0) {
      if (atEnd()) return false;
      int c = peek();
      if (c == '\\') {
        i_++;
        if (atEnd()) return false;
        i_++;
      } else if (c == '(') {
        i_++;
        depth++;
      } else if (c == ')') {
        i_++;
        depth--;
      } else if (fws()) {
      } else if (vchar(c)) {
        i_++;
      } else {
        return false;
      }
    }
    return true;
  }
  // Optional comments and folding white space; false only for a malformed comment.
  bool cfws() {
    for (;;) {
      fws();
      if (peek() != '(') return true;
      if (!comment()) return false;
    }
  }
  bool dotAtomText(std::string& out) {
    size_t start = i_;
    for (;;) {
      size_t seg = i_;
      while (atext(peek())) i_++;
      // An empty segment (a leading dot, two dots in a row or a trailing dot) rewinds and fails;
      // for "a..b" the segment after the first dot is empty, so it fails there.
      if (i_ == seg) {
        i_ = start;
        return false;
      }
      if (peek() != '.') break;
      i_++;
    }
    out.append(s_.substr(start, i_ - start));
    return true;
  }
  bool quotedString(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      if (atEnd()) return false;
      int c = peek();
      if (c == '"') {
        i_++;
        return true;
      }
      if (c == '\\') {
        i_++;
        int q = peek();
        if (!vchar(q) && !wsp(q)) return false;
        // A quoted pair keeps only the byte after the backslash, which must be visible or a blank.
        out.push_back(s_[i_++]);
      } else if (size_t before = i_; fws()) {
        out.append(s_.substr(before, i_ - before));
      } else if (c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126) || c >= 0x80) {
        out.push_back(s_[i_++]);
      } else {
        return false;
      }
    }
  }
  bool domainLiteral(std::string& out) {
    size_t start = i_;
    if (!eat('[')) return false;
    for (;;) {
      fws();
      int c = peek();
      if (c == ']') {
        i_++;
        out.append(s_.substr(start, i_ - start));
        return true;
      }
      if ((c >= 33 && c <= 90) || (c >= 94 && c <= 126) || c >= 0x80) {
        i_++;
      } else {
        return false;
      }
    }
  }
  bool addrSpec(std::string& out) {
    if (!cfws()) return false;
    std::string local;
    if (peek() == '"') {
      if (!quotedString(local)) return false;
    } else if (!dotAtomText(local)) {
      return false;
    }
    if (!cfws() || !eat('@') || !cfws()) return false;
    std::string domain;
    if (peek() == '[') {
      if (!domainLiteral(domain)) return false;
    } else if (!dotAtomText(domain)) {
      return false;
    }
    if (!cfws()) return false;
    // White space and comments around the parts are dropped, and a quoted local part is returned
    // without its quotes.
    out = local + "@" + domain;
    return true;
  }
  // Words (atoms or quoted strings, with the obsolete "." allowed between them).
  void phrase() {
    for (;;) {
      size_t before = i_;
      // On a bad comment or a byte that starts no word, the index goes back before that word's
      // white space, so mailbox's own cfws reads it again.
      if (!cfws()) {
        i_ = before;
        return;
      }
      std::string ignored;
      if (peek() == '"') {
        if (!quotedString(ignored)) {
          i_ = before;
          return;
        }
      } else if (atext(peek()) || (peek() == '.' && before > 0)) {
        while (atext(peek()) || peek() == '.') i_++;
      } else {
        i_ = before;
        return;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::string> parseMailAddress(std::string_view text) {
  // Invalid UTF-8 is refused first, because atext and vchar accept every byte of 0x80 and above.
  if (!validUtf8(text)) return std::nullopt;
  return MailParser(text).mailbox();
}

std::string normalizeEmail(std::string_view text) { return toLowerSimple(trim(text)); }

}  // namespace tovana
