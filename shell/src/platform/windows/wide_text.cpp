/*
 * Converts text between UTF-8 and UTF-16 with the two-call Win32 pattern: one call asks for the
 * length, and a second call fills a buffer of that size. It also turns a Win32 error code or an
 * HRESULT into an Error whose text names the failed action. win_error relies on to_utf8 to bring
 * the system's message into the program's text.
 */
#include "platform/windows/wide_text.h"

#include <fmt/format.h>

namespace tovana::platform {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // A null output buffer of size 0 makes the call return only the count of UTF-16 units needed.
  // The input size is given explicitly, so no terminator is counted or written.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error win_error(std::string_view what, DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    message = to_utf8(std::wstring_view(text, n));
    // Trailing line breaks, blanks and full stops are stripped so the message sits inside the
    // final text. For example, a message ending ".\r\n" loses all three characters.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
      message.pop_back();
  }
  if (text != nullptr) LocalFree(text);
  if (message.empty()) return errorf("{}: error {}", what, code);
  return errorf("{}: {} (error {})", what, message, code);
}

Error hresult_error(std::string_view what, HRESULT hr) {
  // {:#010x} prints 0x and eight zero-padded hex digits, so a value of 5 prints as 0x00000005.
  return errorf("{}: HRESULT {:#010x}", what, static_cast<unsigned long>(hr));
}

}  // namespace tovana::platform
