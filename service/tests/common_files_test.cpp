#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/files.h"
#include "support/test_support.h"

using namespace tovana;
using tovana::testing::TempDir;

namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesWholeFilesWithPrivateOnes) {
  TempDir dir;
  std::string path = dir.file("record.json");
  tovana::testing::writeAll(path, "old contents that are longer");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);

  ASSERT_TRUE(writeFileAtomic(path, "new").ok());
  EXPECT_EQ(tovana::testing::readAll(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(pathExists(path + ".tmp"));

  // A failed write leaves nothing behind.
  std::string missing = dir.file("no/such/dir/file");
  EXPECT_FALSE(writeFileAtomic(missing, "x").ok());
  EXPECT_FALSE(pathExists(dir.file("no")));
}

TEST(Files, ReadingStopsAtTheLimit) {
  TempDir dir;
  std::string path = dir.file("data");
  tovana::testing::writeAll(path, std::string(1000, 'z'));
  auto whole = readFile(path, 1000);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 1000u);
  auto secret = readFileSecure(path);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->view(), std::string(1000, 'z'));
  auto tooBig = readFile(path, 999);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_NE(tooBig.error().text().find("larger than 999 bytes"), std::string::npos) << tooBig.error().text();
  EXPECT_FALSE(readFile(dir.file("absent")).ok());
}

TEST(Files, MakeDirsCreatesPrivateParents) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir.file("a/b/c")).ok());
  EXPECT_EQ(modeOf(dir.file("a")), 0700u);
  EXPECT_EQ(modeOf(dir.file("a/b/c")), 0700u);
  EXPECT_TRUE(makeDirs(dir.file("a/b")).ok());  // already there
  tovana::testing::writeAll(dir.file("plain"), "x");
  EXPECT_FALSE(makeDirs(dir.file("plain")).ok());
  EXPECT_FALSE(makeDirs(dir.file("plain/sub")).ok());
  EXPECT_EQ(parentDir("/srv/data/ws.db"), "/srv/data");
  EXPECT_EQ(parentDir("ws.db"), ".");
  EXPECT_EQ(parentDir("/ws.db"), "/");
}

}  // namespace
