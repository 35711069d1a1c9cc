/*
 * Checks an address against a fixed list of schemes before handing it to ShellExecuteExW.
 * SEE_MASK_FLAG_NO_UI keeps the system from showing its own error box, so a failure comes back as
 * an Error with the system's text.
 */
#include "platform/windows/win_opener.h"

#include <windows.h>
#include <shellapi.h>

#include "common/text.h"
#include "platform/windows/wide_text.h"

namespace tovana::platform {

bool openable_address(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  const std::string lower = asciiLower(std::string(url));
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (lower.size() > prefix.size() && lower.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

Status WinOpener::open_url(const std::string& url) {
  if (!openable_address(url)) return Error("Tovana opens only web, mail and telephone addresses");
  const std::wstring w = to_wide(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = w.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return win_error("open " + url);
  return {};
}

}  // namespace tovana::platform
