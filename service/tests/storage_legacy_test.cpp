// Legacy migration: the destruction of the plain file, and (with a real vault) the migration itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "storage/legacy.h"
#include "support/test_support.h"

namespace tovana::storage {
namespace {

using tovana::testing::readAll;
using tovana::testing::TempDir;
using tovana::testing::writeAll;

TEST(SecureRemove, OverwritesEveryLinkAndDeletes) {
  TempDir dir;
  const std::string path = dir.file("plain.sqlite3");
  const std::string data(200000, 'v');  // more than three 64 KiB blocks, the last one partial
  writeAll(path, data);
  ASSERT_EQ(link(path.c_str(), dir.file("hard-link").c_str()), 0);
  writeAll(dir.file("elsewhere"), "keep me");
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("soft-link").c_str()), 0);

  ASSERT_TRUE(secureRemove(path).ok());
  EXPECT_FALSE(pathExists(path));
  EXPECT_EQ(readAll(dir.file("hard-link")), std::string(data.size(), '\0'));

  ASSERT_TRUE(secureRemove(dir.file("soft-link")).ok());
  EXPECT_FALSE(pathExists(dir.file("soft-link")));
  EXPECT_EQ(readAll(dir.file("elsewhere")), "keep me") << "a link's target is not overwritten";

  EXPECT_TRUE(secureRemove(dir.file("never-existed")).ok());
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  EXPECT_FALSE(secureRemove(dir.file("folder")).ok());
}

}  // namespace
}  // namespace tovana::storage
