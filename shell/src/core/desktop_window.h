// What every platform's window is given: the manifest's window (title, size, minimum, centring,
// icon) with the pages' origin, start address and bridge script, and the answers for the pages'
// requests from the embedded assets.
#pragma once

#include <string>

#include "core/manifest.h"
#include "core/page_bridge.h"
#include "core/runtime_state.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/web_window.h"

namespace tovana::shell {

// `origin` without a trailing "/": "tovana://localhost" on Linux, "http://tovana.localhost" on
// Windows. The scheme is left for the platform to set where it has one.
platform::WebWindowSpec window_spec(const AppContext& ctx, std::string origin, std::string bridge_script);

// The answer for a request path of the pages' origin (see serve_page_asset).
platform::SchemeAnswer serve_pages(const std::string& path);

// The pages' commands of the program, answered by `command_handler`, as the bridge runs them.
AppCommandRunner app_command_runner(const AppHandle& app);

// The window's handlers, alike on every platform: the pages' requests, the bridge's messages and
// documents, the addresses the permissions allow opened outside the program, and the window's end.
platform::WebWindowHandlers window_handlers(PageBridge& bridge, const AppContext& ctx, platform::Opener& opener,
                                            const AppHandle& app);

// The plugin commands of the window (dialogs, opener, size, restart and exit): a restart and an
// exit stop the service for good first; an exit closes the window with `exit_code` set.
void register_window_commands(PageBridge& bridge, platform::Dialogs& dialogs, platform::Opener& opener,
                              const AppContext& ctx, const AppHandle& app, platform::WebWindow& window,
                              platform::ProcessControl& process, int& exit_code);

}  // namespace tovana::shell
