// The page origins that the local service admits for cross-origin requests: the desktop web
// view's own origins and the development server's. Shared by the service and the desktop program.
#pragma once

#include <array>
#include <string_view>

namespace tovana {

inline constexpr std::array<std::string_view, 5> kAllowedOrigins = {
    "http://localhost:1420",
    "http://127.0.0.1:1420",
    "tovana://localhost",
    "http://tovana.localhost",
    "https://tovana.localhost",
};

}  // namespace tovana
