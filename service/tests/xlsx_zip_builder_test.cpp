// The archive builder against an independent reader (Python's zipfile): parts of several runs,
// zip64 records wherever a size or an offset needs them (reached with a lowered limit, and once
// with a part past 4 GiB), and a failed run, on a worker thread or the caller's, failing the
// archive.
#include "xlsx/zip_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "deflate_faults.h"
#include "support/alloc_watch.h"
#include "workbook_fixtures.h"
#include "xlsx/reader.h"
#include "xlsx/writer.h"

namespace tovana::xlsx {
namespace {

using nlohmann::json;

struct Zip64Limit {
  explicit Zip64Limit(uint64_t limit) { setZip64LimitForTesting(limit); }
  ~Zip64Limit() { setZip64LimitForTesting(UINT64_MAX); }
};

// Every member as Python reads it: its sizes, checksum, version needed and header offset, and
// what reading its bytes gave (zipfile itself refuses a wrong checksum or length).
json pythonMembers(const std::string& bytes) {
  testing::TempDir dir;
  const std::string file = dir.file("a.zip");
  testing::writeAll(file, bytes);
  const std::string script =
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "out = []\n"
      "for i in z.infolist():\n"
      "    n = 0\n"
      "    with z.open(i) as f:\n"
      "        while True:\n"
      "            b = f.read(1 << 24)\n"
      "            if not b: break\n"
      "            n += len(b)\n"
      "    out.append(dict(name=i.filename, size=i.file_size, packed=i.compress_size, crc=i.CRC, read=n,\n"
      "                    version=i.extract_version, offset=i.header_offset))\n"
      "print(json.dumps(out))\n";
  testing::writeAll(dir.file("read.py"), script);
  std::string out;
  const int rc = testing::runCommand(testing::oraclePython() + " " + dir.file("read.py") + " " + file + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  return rc == 0 ? json::parse(out) : json::array();
}

uint64_t le(const std::string& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// The sizes a local header gives, from its zip64 field when its own fields hold the marker.
std::pair<uint64_t, uint64_t> localSizes(const std::string& b, uint64_t at) {
  EXPECT_EQ(le(b, at, 4), 0x04034b50u);
  uint64_t packed = le(b, at + 18, 4), size = le(b, at + 22, 4);
  const uint64_t nameLength = le(b, at + 26, 2), extraLength = le(b, at + 28, 2);
  if (packed == 0xffffffff || size == 0xffffffff) {
    EXPECT_EQ(extraLength, 20u);
    const uint64_t extra = at + 30 + nameLength;
    EXPECT_EQ(le(b, extra, 2), 1u);
    size = le(b, extra + 4, 8);
    packed = le(b, extra + 12, 8);
  } else {
    EXPECT_EQ(extraLength, 0u);
  }
  return {size, packed};
}

uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Text that compresses only somewhat, so that a part of it has a packed size of its own scale.
std::string mixedText(size_t size) {
  std::string s;
  s.reserve(size + 64);
  for (uint64_t i = 0, x = 1; s.size() < size; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    s += fmt::format("<row r=\"{}\"><v>{}</v></row>", i, x >> 40);
  }
  s.resize(size);
  return s;
}

// The archive is assembled without a buffer that doubles as it grows: the only block of more than
// a few runs that the assembly takes is the archive itself, of its size.
TEST(ZipBuilder, AssemblyTakesOneLargeBlockTheArchive) {
  if (!testing::allocationsWatchable()) GTEST_SKIP() << "the sanitizer owns operator new";
  const std::string text = mixedText(size_t{48} << 20);
  ZipBuilder z;
  z.addPieces("xl/worksheets/sheet1.xml", {text}, 1);
  testing::watchAllocations(size_t{4} << 20);
  testing::setWatching(true);
  auto out = z.finish();
  testing::setWatching(false);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_GT(out->size(), size_t{8} << 20);
  const testing::LargeAllocations got = testing::watchedAllocations();
  EXPECT_EQ(got.count, 1u) << "the largest of " << got.largest << " bytes";
  EXPECT_GE(got.largest, out->size());
  EXPECT_LE(got.largest, out->size() + 64);
  const json members = pythonMembers(*out);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["read"], text.size());
}

TEST(ZipBuilder, Zip64RecordsWhereSizesOrOffsetsNeedThem) {
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"small.xml", "<a>small</a>"}, {"large.xml", mixedText(3'500'000)}, {"last.xml", "<b>last</b>"}};
  struct Case {
    uint64_t limit;
    bool zip64Directory;
  };
  for (const Case& c : {Case{UINT64_MAX, false}, Case{0, true}, Case{5'000, true}, Case{3'000'000, false}}) {
    SCOPED_TRACE(c.limit);
    Zip64Limit limit(c.limit);
    ZipBuilder zip;
    zip.add("small.xml", parts[0].second, 6);
    // The large part given as pieces and as generated text: both are pulled in runs.
    zip.addPieces("large.xml", {std::string_view(parts[1].second).substr(0, 1000), std::string_view(parts[1].second).substr(1000)}, 1);
    zip.addGenerated("last.xml", [&, done = false](std::string& out) mutable {
      if (!done) out += parts[2].second;
      done = true;
      return false;
    }, 6);
    auto bytes = zip.finish();
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    EXPECT_EQ(bytes->find(std::string("PK\x06\x06", 4)) != std::string::npos, c.zip64Directory);

    json members = pythonMembers(*bytes);
    ASSERT_EQ(members.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      const json& m = members[i];
      SCOPED_TRACE(m.dump());
      EXPECT_EQ(m["name"], parts[i].first);
      EXPECT_EQ(m["size"], parts[i].second.size());
      EXPECT_EQ(m["read"], parts[i].second.size());
      EXPECT_EQ(m["crc"], crcOf(parts[i].second));
      const uint64_t size = m["size"], packed = m["packed"], offset = m["offset"];
      const bool big = size > c.limit || packed > c.limit || offset > c.limit;
      EXPECT_EQ(m["version"], big ? 45 : 20);
      EXPECT_EQ(localSizes(*bytes, offset), std::make_pair(size, packed));
    }
  }

  // A workbook whose every size and offset is in zip64 records opens in openpyxl and in our reader.
  Zip64Limit limit(0);
  WorkbookWriter w;
  w.sheet(0).setText(1, 1, "zip64");
  w.sheet(0).setInteger(2, 1, 42);
  auto book = w.save();
  ASSERT_TRUE(book.ok()) << book.error().text();
  json v = testing::inspectWorkbook(*book);
  EXPECT_EQ(v["sheet"]["Sheet1"]["cells"][0]["value"], "zip64");
  auto wb = Workbook::open(*book);
  ASSERT_TRUE(wb.ok()) << wb.error().text();
  auto rows = wb->readSheet(0);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(std::string(rows->denseRow(1)[0]), "42");
}

// A part of known size past 4 GiB, made as it is compressed: its sizes are not wrapped to 32 bits.
TEST(ZipBuilder, PartPastFourGiBKeepsItsSize) {
  constexpr uint64_t kSize = (uint64_t{4} << 30) + 12'345;
  const std::string pattern = "<si><t>_x0001__x0002__x0003_ a shared string</t></si>";
  std::string tile;
  while (tile.size() < (size_t{2} << 20)) tile += pattern;
  uint64_t made = 0;
  uint32_t crc = 0;
  ZipBuilder zip;
  zip.add("first.xml", "<a/>", 6);
  zip.addSource("big.xml", [&](char* out, size_t room) -> Result<size_t> {
    size_t n = static_cast<size_t>(std::min<uint64_t>(room, kSize - made));
    std::memcpy(out, tile.data() + made % pattern.size(), n);
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(n)));
    made += n;
    return n;
  }, 1);
  zip.add("after.xml", "<b/>", 6);
  auto bytes = zip.finish();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  ASSERT_EQ(made, kSize);

  json members = pythonMembers(*bytes);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1]["size"], kSize);
  EXPECT_EQ(members[1]["read"], kSize);
  EXPECT_EQ(members[1]["crc"], crc);
  EXPECT_EQ(members[1]["version"], 45);
  EXPECT_EQ(members[2]["version"], 20);  // its offset still fits
  EXPECT_EQ(localSizes(*bytes, members[1]["offset"]).first, kSize);
  EXPECT_EQ(members[2]["read"], 4);
}

TEST(ZipBuilder, AFailedRunFailsTheArchive) {
  const std::string text = mixedText(3'500'000);  // four runs
  auto build = [&] {
    ZipBuilder zip;
    zip.add("a.xml", "<a/>", 6);
    zip.addPieces("large.xml", {text}, 1);
    return zip.finish();
  };
  {
    testing::FailingRunHook hook;
    ASSERT_TRUE(build().ok());
    const bool workers = testing::gWorkerRuns > 0;
    for (auto failing : {testing::FailingRuns::OnWorkers, testing::FailingRuns::OnCaller}) {
      SCOPED_TRACE(static_cast<int>(failing));
      if (failing == testing::FailingRuns::OnWorkers && !workers) continue;  // a single core: every run is the caller's
      testing::gFailingRuns = failing;
      auto failed = build();
      ASSERT_FALSE(failed.ok());
      EXPECT_TRUE(failed.error().text().starts_with("cannot compress ")) << failed.error().text();
      EXPECT_TRUE(failed.error().text().ends_with(": out of memory")) << failed.error().text();
    }
  }
  auto again = build();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(pythonMembers(*again)[1]["read"], text.size());
}

}  // namespace
}  // namespace tovana::xlsx
