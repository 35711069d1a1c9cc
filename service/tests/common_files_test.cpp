/*
 * Checks the file helpers against a fresh scratch folder per test, so no test sees another's
 * files. The helpers covered are atomic whole-file writes that end private with no leftover
 * temporary, reads capped at a byte limit, and folder creation that makes private parents and
 * syncs each new folder into its parent. It also checks parent-path splitting and names outside
 * ASCII, which must pass through unchanged.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>

#include "common/files.h"
#include "support/test_support.h"

using namespace tovana;
using tovana::testing::TempDir;

namespace {

using tovana::testing::kPrivateDir;
using tovana::testing::kPrivateFile;
using tovana::testing::privacyOf;

TEST(Files, AtomicWriteReplacesWholeFilesWithPrivateOnes) {
  TempDir dir;
  std::string path = dir.file("record.json");
  tovana::testing::writeAll(path, "old contents that are longer");
#ifndef _WIN32
  // The old file is made readable by others first, so the later privacy check shows the write
  // replaced it with a private file instead of keeping the old mode.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
#endif
  ASSERT_NE(privacyOf(path), kPrivateFile);

  ASSERT_TRUE(writeFileAtomic(path, "new").ok());
  EXPECT_EQ(tovana::testing::readAll(path), "new");
  EXPECT_EQ(privacyOf(path), kPrivateFile);
  EXPECT_FALSE(pathExists(path + ".tmp"));

  // A failed write leaves nothing behind.
  std::string missing = dir.file("no/such/dir/file");
  // The folder chain under the target does not exist, so the write fails, and the next check shows
  // it created no part of that chain.
  EXPECT_FALSE(writeFileAtomic(missing, "x").ok());
  EXPECT_FALSE(pathExists(dir.file("no")));
}

TEST(Files, ReadingStopsAtTheLimit) {
  TempDir dir;
  std::string path = dir.file("data");
  tovana::testing::writeAll(path, std::string(1000, 'z'));
  // The limit is inclusive: 1000 bytes pass a limit of 1000, while a limit of 999 is refused with
  // the limit named in the error text.
  auto whole = readFile(path, 1000);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 1000u);
  auto secret = readFileSecure(path);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->view(), std::string(1000, 'z'));
  auto tooBig = readFile(path, 999);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_NE(tooBig.error().text().find("larger than 999 bytes"), std::string::npos) << tooBig.error().text();
  // A file that is not there is an error even under the default limit.
  EXPECT_FALSE(readFile(dir.file("absent")).ok());
}

TEST(Files, MakeDirsCreatesPrivateParents) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir.file("a/b/c")).ok());
  EXPECT_EQ(privacyOf(dir.file("a")), kPrivateDir);
  EXPECT_EQ(privacyOf(dir.file("a/b/c")), kPrivateDir);
  // Folders already present are accepted, but a regular file at the name, or standing as a parent
  // in the path, makes makeDirs fail.
  EXPECT_TRUE(makeDirs(dir.file("a/b")).ok());  // already there
  tovana::testing::writeAll(dir.file("plain"), "x");
  EXPECT_FALSE(makeDirs(dir.file("plain")).ok());
  EXPECT_FALSE(makeDirs(dir.file("plain/sub")).ok());
  // For the shown cases, a bare name yields "." and a name at the root yields "/", so neither
  // parent comes out empty.
  EXPECT_EQ(parentDir("/srv/data/ws.db"), "/srv/data");
  EXPECT_EQ(parentDir("ws.db"), ".");
  EXPECT_EQ(parentDir("/ws.db"), "/");
}

// A folder whose entry is not yet durable can vanish after a power cut with every file synced
// into it: each one made is synced into its parent, and folders that were there cost nothing.
TEST(Files, MakeDirsSyncsEachNewFolderIntoItsParent) {
  TempDir dir;
  // seen gathers, in order, the parent folders into which a new folder was synced.
  tovana::testing::NewEntriesSeen seen;
  ASSERT_TRUE(makeDirs(dir.file("stick/tovana/weekly")).ok());
  // Three new folders under the scratch folder give three parents: the scratch folder itself,
  // stick and stick/tovana.
  EXPECT_EQ(seen.parents(), (std::vector<std::string>{dir.path(), dir.file("stick"), dir.file("stick/tovana")}));
  ASSERT_TRUE(makeDirs(dir.file("stick/tovana/weekly")).ok());
  ASSERT_TRUE(makeDirs(dir.file("stick/tovana/daily")).ok());
  // Repeating the same path adds nothing, and the new daily sibling adds one more parent,
  // stick/tovana, for four in all.
  EXPECT_EQ(seen.parents().size(), 4u);
  EXPECT_EQ(seen.parents().back(), dir.file("stick/tovana"));
}

// A user's folder may have any letters: names reach the file system as they were given, not
// through a narrower code page.
TEST(Files, NamesWithNonAsciiLetters) {
  TempDir dir;
  const std::string folder = dir.file("Åsa Öberg/Données/Наталья");
  ASSERT_TRUE(makeDirs(folder).ok());
  const std::string path = joinPath(folder, "tovana-vault.json");
  ASSERT_TRUE(writeFileAtomic(path, "ü").ok());
  auto back = readFile(path);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, "ü");
  EXPECT_TRUE(isRegularFile(path));
  const std::u8string wanted = u8"Åsa Öberg";
  // The expected name is kept as raw UTF-8 bytes, and the listing below reads each filename
  // through u8string, so the bytes on disk are compared exactly.
  const std::string name(reinterpret_cast<const char*>(wanted.data()), wanted.size());
  bool seen = false;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(std::u8string(
           reinterpret_cast<const char8_t*>(dir.path().data()), dir.path().size())))) {
    auto got = e.path().filename().u8string();
    seen = seen || std::string(got.begin(), got.end()) == name;
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(removeFile(path).ok());
  EXPECT_FALSE(pathExists(path));
}

}  // namespace
