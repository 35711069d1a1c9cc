// The opener on GIO: the desktop's default handler for the address's scheme.
#pragma once

#include "platform/opener.h"

namespace tovana::platform {

class GioOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
};

}  // namespace tovana::platform
