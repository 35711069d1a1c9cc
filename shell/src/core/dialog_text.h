// What a dialog of the program's own shows of a text that a page gave it: a page may ask anything,
// and laying out millions of characters would hold the window for as long as it takes. The
// program's own questions are a few lines; longer texts are cut, and the cut is marked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovana::shell {

inline constexpr size_t kDialogTextChars = 2000;  // code points
inline constexpr size_t kDialogTextLines = 25;
// A run without white space longer than this gets a break opportunity: a dialog's label wraps at
// words, and breaking a long word between characters costs the layout about a second.
inline constexpr size_t kDialogTextWord = 60;

// `text` (UTF-8) unchanged when it has at most kDialogTextChars code points in at most
// kDialogTextLines lines and no run of more than kDialogTextWord code points without white
// space; otherwise its beginning within both bounds, cut between code points and followed by
// "…", with a zero-width space after every kDialogTextWord code points of such a run. Invalid
// sequences become U+FFFD.
std::string dialog_text(std::string_view text);

}  // namespace tovana::shell
