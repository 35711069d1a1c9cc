/*
 * Opens the address in the desktop's default handler for its scheme, returning GIO's reason on
 * failure, or "no handler".
 */
#include "platform/linux/gio_opener.h"

#include <gio/gio.h>

namespace tovana::platform {

Status GioOpener::open_url(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string why = err != nullptr ? err->message : "no handler";
    g_clear_error(&err);
    return Error("Tovana could not open the address: " + why);
  }
  return {};
}

}  // namespace tovana::platform
