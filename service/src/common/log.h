// The service's log: one JSON object a line on standard error with "time" (local time with its
// offset), "level" ("INFO" or "ERROR"), "msg" and then the attributes in the order given.
// Nothing secret is ever passed here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tovana {

using LogAttr = std::pair<std::string_view, std::string>;

void logInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
void logError(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
// For attributes that are not all texts (counts are written as JSON numbers); `attrs` is an
// object whose members are written in their order.
void logInfoValues(std::string_view msg, const nlohmann::ordered_json& attrs);
// What an exception caught at a thread's boundary says in the log: its kind (out of memory, a
// system error's message, an unexpected failure), never its text, which may quote request data.
std::string describeException(const std::exception& e);
// Tests can silence the log.
void setLogEnabled(bool on);

}  // namespace tovana
