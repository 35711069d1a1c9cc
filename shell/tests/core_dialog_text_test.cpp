#include <gtest/gtest.h>

#include <vector>

#include "core/dialog_text.h"

namespace tovana::shell {
namespace {

std::string lines(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "line\n";
  return out;
}

// `n` characters in words of four.
std::string words(size_t n) {
  std::string out;
  while (out.size() < n) out += (out.size() % 5 == 4) ? ' ' : 'x';
  return out;
}

TEST(DialogText, LongTextsAreCutWithinBothBoundsAndMarked) {
  const std::string most = words(kDialogTextChars);
  const std::string word(kDialogTextWord, 'x');
  const std::string blanks(kDialogTextChars - 1, ' ');
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Why is this vote mark being corrected?", "Why is this vote mark being corrected?"},
      {most, most},
      {most + "y", most + "\u2026"},
      // Cut between code points, never inside one ("é" is two bytes).
      {blanks + "\xC3\xA9\xC3\xA9", blanks + "\xC3\xA9\u2026"},
      // A word longer than a line can break.
      {word + " " + word, word + " " + word},
      {word + word + "x", word + "\u200B" + word + "\u200Bx"},
      {lines(kDialogTextLines), lines(kDialogTextLines)},
      {lines(kDialogTextLines) + "more", lines(kDialogTextLines - 1) + "line\u2026"},
      {lines(200000), lines(kDialogTextLines - 1) + "line\u2026"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(dialog_text(c.in), c.want);
  }
}

}  // namespace
}  // namespace tovana::shell
