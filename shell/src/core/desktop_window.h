// What every platform's window is given: the manifest's window (title, size, minimum, centring,
// icon) with the pages' origin, start address and bridge script, and the answers for the pages'
// requests from the embedded assets.
#pragma once

#include <string>

#include "core/manifest.h"
#include "platform/web_window.h"

namespace tovana::shell {

// `origin` without a trailing "/": "tovana://localhost" on Linux, "http://tovana.localhost" on
// Windows. The scheme is left for the platform to set where it has one.
platform::WebWindowSpec window_spec(const AppContext& ctx, std::string origin, std::string bridge_script);

// The answer for a request path of the pages' origin (see serve_page_asset).
platform::SchemeAnswer serve_pages(const std::string& path);

}  // namespace tovana::shell
