// Workbooks for the reader and import tests, generated once per test program by openpyxl (and raw
// XML for what openpyxl cannot write), and the openpyxl view of a workbook we wrote.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace tovana::testing {

inline const std::string& workbookFixtureDir() {
#ifdef _WIN32
  // A Windows program cannot start the Linux openpyxl: the Windows run makes the same workbooks
  // beforehand and names their folder.
  static const std::string made = [] {
    const char* d = std::getenv("TOVANA_WORKBOOK_FIXTURES");
    return std::string(d != nullptr ? d : "");
  }();
  if (!made.empty()) return made;
#endif
  static std::unique_ptr<TempDir> dir;
  if (!dir) {
    dir = std::make_unique<TempDir>();
    std::string cmd = oraclePython() + " " TOVANA_SOURCE_DIR "/service/tests/fixtures/make_workbooks.py " + dir->path();
    if (runCommand(cmd) != 0) ADD_FAILURE() << "fixture generation failed: " << cmd;
  }
  return dir->path();
}

inline std::string workbookFixture(const std::string& name) { return readAll(workbookFixtureDir() + "/" + name); }

// openpyxl's view of the workbook bytes (see fixtures/inspect_workbook.py).
inline nlohmann::json inspectWorkbook(const std::string& bytes) {
  TempDir dir;
  std::string file = dir.file("book.xlsx");
  writeAll(file, bytes);
  std::string out;
  int rc = runCommand(oraclePython() + " " TOVANA_SOURCE_DIR "/service/tests/fixtures/inspect_workbook.py " + file, &out);
  EXPECT_EQ(rc, 0) << out;
  if (rc != 0) return nlohmann::json::object();
  return nlohmann::json::parse(out);
}

}  // namespace tovana::testing
