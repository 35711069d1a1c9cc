// The operating-system layer on its own platform: what must never be opened or followed is
// refused, replaces replace, the data directory's lock excludes a second holder, and a stop
// request reaches its subscriber.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/os.h"
#include "support/test_support.h"

using namespace tovana;
using namespace std::string_literals;
using tovana::testing::TempDir;

namespace {

#ifdef _WIN32
// Converts UTF-8 to UTF-16 for the wide Windows calls. The buffer is sized to the byte count,
// which is never smaller than the number of UTF-16 units, and is then shrunk to the units written;
// a failed conversion returns 0 and leaves the string empty.
std::wstring wide(const std::string& s) {
  std::wstring out(s.size(), L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}
#endif

TEST(Os, NewFilesNeverOpenWhatStandsAtTheirName) {
  TempDir dir;
  const std::string path = dir.file("new");
  auto created = os::createNew(path);
  ASSERT_TRUE(created.ok()) << created.error().text();
  ASSERT_TRUE(created->writeAll("abc", 3).ok());
  ASSERT_TRUE(created->flush().ok());
  ASSERT_TRUE(created->close().ok());
  EXPECT_FALSE(os::createNew(path).ok());                // an existing file
  EXPECT_FALSE(os::createNew(dir.path()).ok());          // a directory
  EXPECT_EQ(tovana::testing::readAll(path), "abc");      // untouched by the refusals
#ifndef _WIN32
  // A symbolic link to the existing file is refused as well. entryKind reports the link itself,
  // while targetKind follows it to the regular file.
  ASSERT_EQ(symlink(path.c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(os::createNew(dir.file("link")).ok());
  EXPECT_EQ(os::entryKind(dir.file("link")), os::EntryKind::link);
  EXPECT_EQ(os::targetKind(dir.file("link")), os::EntryKind::regular);
#endif
  EXPECT_EQ(os::entryKind(path), os::EntryKind::regular);
  EXPECT_EQ(os::entryKind(dir.path()), os::EntryKind::directory);
  EXPECT_EQ(os::entryKind(dir.file("absent")), os::EntryKind::missing);
  // The size is the three bytes written through createNew.
  EXPECT_EQ(os::entrySize(path), std::optional<uint64_t>(3));
}

// A pipe or a device at the name of a file to read would block the reader or feed it for ever.
TEST(Os, ReadingTakesRegularFilesOnly) {
  TempDir dir;
  const std::string file = dir.file("plain");
  tovana::testing::writeAll(file, "12345");
  uint64_t size = 0;
  // The size comes back through the out-parameter at open time, 5 for "12345". A read into the
  // 8-byte buffer returns just those 5 bytes.
  auto opened = os::openRegularForRead(file, &size);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(size, 5u);
  uint8_t buf[8];
  auto got = opened->read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 5u);
  EXPECT_FALSE(os::openRegularForRead(dir.path(), &size).ok());
  EXPECT_FALSE(os::openRegularForRead(dir.file("absent"), &size).ok());
#ifdef _WIN32
  // Naming the pipe by process id keeps two test processes running at once from meeting the same
  // pipe.
  const std::string pipe = "\\\\.\\pipe\\tovana-test-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(wide(pipe).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(os::openRegularForRead(pipe, &size).ok());
  EXPECT_EQ(os::entryKind(pipe), os::EntryKind::other);
  CloseHandle(server);
  // NUL is the Windows null device. Like a pipe, it must not pass as a regular file.
  EXPECT_FALSE(os::openRegularForRead("NUL", &size).ok());
  EXPECT_NE(os::targetKind("NUL"), os::EntryKind::regular);
#else
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(os::openRegularForRead(fifo, &size).ok());
  EXPECT_EQ(os::entryKind(fifo), os::EntryKind::other);
  EXPECT_FALSE(os::openRegularForRead("/dev/zero", &size).ok());
#endif
}

TEST(Os, ReplaceTakesThePlaceOfAnExistingFile) {
  TempDir dir;
  tovana::testing::writeAll(dir.file("a"), "new");
  tovana::testing::writeAll(dir.file("b"), "old");
  // b takes a's content and a is gone, so a second replace from the vanished a must fail.
  ASSERT_TRUE(os::replaceFile(dir.file("a"), dir.file("b")).ok());
  EXPECT_EQ(tovana::testing::readAll(dir.file("b")), "new");
  EXPECT_EQ(os::entryKind(dir.file("a")), os::EntryKind::missing);
  EXPECT_TRUE(os::flushDirectory(dir.path()).ok());
  EXPECT_TRUE(os::flushPath(dir.file("b")).ok());
  EXPECT_FALSE(os::replaceFile(dir.file("a"), dir.file("b")).ok());
  EXPECT_TRUE(os::removeFile(dir.file("b")).ok());
  EXPECT_TRUE(os::removeFile(dir.file("b")).ok());  // already gone
}

TEST(Os, DataDirectoryLockHasOneHolder) {
  TempDir dir;
  // The value tests true when the lock was taken and false when someone else holds it. Errors are
  // kept apart from a plain refusal.
  auto first = os::tryLockDirectory(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(*first);
  auto second = os::tryLockDirectory(dir.path());
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(*second);
  // Another spelling of the same folder is the same folder.
  std::string other = dir.path() + "/.";
  auto third = os::tryLockDirectory(other);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_FALSE(*third);
  // Resetting the held value releases the lock, so the next attempt succeeds.
  first->reset();
  auto again = os::tryLockDirectory(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
}

TEST(Os, StopRequestReachesItsSubscriber) {
  // The subscriber may run off the test thread, so the count is atomic.
  std::atomic<int> stops{0};
  auto subscribed = os::onStopRequest([&] { stops++; });
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().text();
#ifdef _WIN32
  // A console of this program's own, whose Ctrl+C reaches this program alone (one started without
  // a console, as under Wine, has none to send the event to).
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  // Process group 0 sends the event to every process attached to this console, which here is only
  // this one.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
#else
  ASSERT_EQ(raise(SIGINT), 0);
#endif
  // Delivery is not immediate, so the test polls every 10 ms until the subscriber ran or
  // kEventWait passed. Exactly one call is expected.
  const auto deadline = std::chrono::steady_clock::now() + tovana::testing::kEventWait;
  while (stops.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stops.load(), 1);
  // Resetting the handle ends the subscription before the test returns.
  subscribed->reset();
}

TEST(Os, RandomBytesAndByteSearch) {
  std::set<std::string> seen;
  // 32 draws of 16 bytes must all differ. A repeated draw would show fixed or reused output.
  for (int i = 0; i < 32; i++) {
    uint8_t b[16];
    ASSERT_TRUE(os::randomBytes(b, sizeof b).ok());
    seen.insert(std::string(reinterpret_cast<char*>(b), sizeof b));
  }
  EXPECT_EQ(seen.size(), 32u);
  struct Case {
    std::string hay, needle;
    long at;  // -1: not found
  } cases[] = {{"abcabd", "abd", 3}, {"abc", "abcd", -1}, {"", "a", -1}, {"aaa", "a", 0}, {"x\0y"s, "\0"s, 1}};
  for (const auto& c : cases) {
    const void* got = os::findBytes(c.hay.data(), c.hay.size(), c.needle.data(), c.needle.size());
    // A null result maps to -1; otherwise the offset of the match from the start of the haystack
    // is used.
    const long at = got == nullptr ? -1 : static_cast<const char*>(got) - c.hay.data();
    EXPECT_EQ(at, c.at) << c.hay << " / " << c.needle;
  }
}

}  // namespace
