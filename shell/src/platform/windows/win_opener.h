// Opens a web, mail or telephone address in the system's handler (ShellExecuteExW, "open"). The
// system's open verb also starts programs and opens files and folders, so the address is checked
// first: only "http://", "https://", "mailto:" and "tel:" addresses (the scheme in any case), with
// no control character or blank, go to the system; anything else is refused unopened.
#pragma once

#include <string>
#include <string_view>

#include "platform/opener.h"

namespace tovana::platform {

// Whether `url` may be handed to the system's open verb.
bool openable_address(std::string_view url);

class WinOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
};

}  // namespace tovana::platform
