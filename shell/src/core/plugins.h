// The plugin commands the pages reach through the bridge: the native dialogs ("plugin:dialog|save",
// "open", "message", "confirm"), the opener ("plugin:opener|open_url", limited to the opener's
// URL scope), the process ("plugin:process|restart", "exit"), resource handles
// ("plugin:resources|close") and the window's size query ("plugin:window|inner_size").
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/page_bridge.h"
#include "platform/dialogs.h"
#include "platform/opener.h"

namespace tovana::shell {

struct PluginDeps {
  platform::Dialogs& dialogs;
  platform::Opener& opener;
  PermissionTable permissions;                 // for the opener's URL scope
  std::function<std::pair<int, int>()> inner_size;
  std::function<Status()> restart;            // stops the local service, then starts the program again
  std::function<void(int)> exit;              // stops the local service and ends the program with the code
};

void register_plugin_commands(PageBridge& bridge, PluginDeps deps);

// The save dialog's path with the chosen filter's first extension added when the name ends in
// none of the filter's extensions (compared without regard to ASCII case).
std::string with_filter_extension(const std::string& path, const platform::FileFilter* filter);

}  // namespace tovana::shell
