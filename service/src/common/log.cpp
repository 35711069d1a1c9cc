/*
 * Builds each log line as an ordered JSON object (time, level, message, then attributes) and
 * writes it whole to standard error under one mutex, so lines from different threads never
 * interleave. A global flag drops lines before any formatting is done.
 */
#include "common/log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>

#include "common/text.h"
#include "common/timefmt.h"

namespace tovana {

static std::atomic<bool> gLogEnabled{true};
static std::mutex gLogMu;

void setLogEnabled(bool on) { gLogEnabled = on; }

static nlohmann::ordered_json head(std::string_view level, std::string_view msg) {
  nlohmann::ordered_json line;
  line["time"] = formatLocalTimestamp(systemNow());
  line["level"] = level;
  // Text is made valid UTF-8 here; the dump's replace handler covers invalid bytes in values that
  // logInfoValues passes through unchanged.
  line["msg"] = toValidUtf8(msg);
  return line;
}

static void write(const nlohmann::ordered_json& line) {
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  // The line is built and dumped outside the lock; only the write and the flush are serialized.
  std::lock_guard<std::mutex> lock(gLogMu);
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

static void emit(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!gLogEnabled) return;
  nlohmann::ordered_json line = head(level, msg);
  // An attribute named time, level or msg, or given twice, overwrites the earlier value.
  for (const auto& [k, v] : attrs) line[std::string(k)] = toValidUtf8(v);
  write(line);
}

void logInfoValues(std::string_view msg, const nlohmann::ordered_json& attrs) {
  if (!gLogEnabled) return;
  nlohmann::ordered_json line = head("INFO", msg);
  for (const auto& [k, v] : attrs.items()) line[k] = v;
  write(line);
}

std::string describeException(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return "system error: " + se->code().message();
  return "unexpected exception";
}

void logInfo(std::string_view msg, std::initializer_list<LogAttr> attrs) { emit("INFO", msg, attrs); }
void logError(std::string_view msg, std::initializer_list<LogAttr> attrs) { emit("ERROR", msg, attrs); }

}  // namespace tovana
