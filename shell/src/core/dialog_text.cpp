/*
 * Repairs invalid UTF-8 first, then walks the text one code point at a time, counting code points,
 * line feeds and the current run without white space, and returns early with an ellipsis at
 * whichever bound is reached first.
 */
#include "core/dialog_text.h"

#include <algorithm>

#include "common/text.h"

namespace tovana::shell {

std::string dialog_text(std::string_view raw) {
  const std::string text = toValidUtf8(raw);
  std::string out;
  out.reserve(std::min(text.size(), kDialogTextChars * 4 + 64));
  size_t chars = 0, line_ends = 0, run = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    const char c = text[i];
    // The last line shown ends with the mark instead of its line feed.
    if (chars == kDialogTextChars || (c == '\n' && ++line_ends == kDialogTextLines && i + 1 < text.size())) {
      return out + "\u2026";
    }
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && run == kDialogTextWord) {
      out += "\u200B";
      run = 0;
    }
    run = space ? 0 : run + 1;
    out.append(text, i, len);
    ++chars;
    i += len;
  }
  return out;
}

}  // namespace tovana::shell
