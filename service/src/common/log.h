// The service's log: one JSON object a line on standard error with "time" (local time with its
// offset), "level" ("INFO" or "ERROR"), "msg" and then the attributes in the order given.
// Nothing secret is ever passed here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tovana {

using LogAttr = std::pair<std::string_view, std::string>;

void logInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
void logError(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
// Tests can silence the log.
void setLogEnabled(bool on);

}  // namespace tovana
