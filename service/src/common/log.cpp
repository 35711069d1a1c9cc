#include "common/log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/text.h"
#include "common/timefmt.h"

namespace tovana {

static std::atomic<bool> gLogEnabled{true};
static std::mutex gLogMu;

void setLogEnabled(bool on) { gLogEnabled = on; }

static void emit(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!gLogEnabled) return;
  nlohmann::ordered_json line;
  line["time"] = formatLocalTimestamp(systemNow());
  line["level"] = level;
  line["msg"] = toValidUtf8(msg);
  for (const auto& [k, v] : attrs) line[std::string(k)] = toValidUtf8(v);
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  std::lock_guard<std::mutex> lock(gLogMu);
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

void logInfo(std::string_view msg, std::initializer_list<LogAttr> attrs) { emit("INFO", msg, attrs); }
void logError(std::string_view msg, std::initializer_list<LogAttr> attrs) { emit("ERROR", msg, attrs); }

}  // namespace tovana
