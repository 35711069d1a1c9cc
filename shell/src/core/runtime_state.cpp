#include "core/runtime_state.h"

#include <nlohmann/json.hpp>

namespace tovana::shell {

std::string to_json(const RuntimeSnapshot& s) {
  nlohmann::ordered_json j;
  j["status"] = s.status;
  j["base_url"] = s.base_url;
  j["token"] = s.token;
  j["version"] = s.version;
  j["error"] = s.error;
  j["error_code"] = s.error_code;
  // Texts from the service may hold invalid UTF-8 replaced earlier; never throw on it.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovana::shell
