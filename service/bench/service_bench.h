// What the benchmarks that drive the real service program over HTTP share: the token header, the
// program's resident sizes, and the upload of one part of a register to the import route.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/service_process.h"

namespace tovana::bench {

inline const std::vector<std::pair<std::string, std::string>> kServiceAuth = {
    {"X-Tovana-Bootstrap", tovana::testing::kTestToken}};
inline constexpr const char* kImportBoundary = "bench-import-boundary-51";

// The program's resident sizes in KiB ("VmRSS:", "VmHWM:"), -1 when unknown.
inline long statusKb(pid_t pid, const char* key) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// The upload of one part: added to the register, known numbers skipped (or, with "overwrite",
// written over).
inline std::string importBody(const std::string& book, const char* strategy = "skip") {
  std::string body = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nsupplementary\r\n--{0}\r\nContent-Disposition: "
      "form-data; name=\"strategy\"\r\n\r\n{1}\r\n--{0}\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"part.xlsx\"\r\nContent-Type: application/octet-stream\r\n\r\n",
      kImportBoundary, strategy);
  return body + book + fmt::format("\r\n--{}--\r\n", kImportBoundary);
}

inline std::vector<std::pair<std::string, std::string>> importHeaders() {
  return {{"Content-Type", std::string("multipart/form-data; boundary=") + kImportBoundary}};
}

}  // namespace tovana::bench
