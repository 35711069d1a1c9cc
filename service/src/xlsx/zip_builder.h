// The workbook package as a zip archive of deflated parts, written into one buffer. Each part is
// pulled from its source in runs of 1 MiB, a few runs per core at a time, deflated on several
// threads and copied out before the next runs are read, so the working set stays a few runs
// whatever a part's size. Sizes and offsets past 32 bits are written as zip64 records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tovana::xlsx {

// Text deflated before its archive is written: runs that join into one stream (none of them a
// stream's end), each kept at exactly its size, with the text's checksum, length and last 32 KiB.
struct DeflatedText {
  std::vector<std::string> runs;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t packed = 0;
  std::string window;
};

// Deflates `text`, which follows what `into` holds, on several threads and appends its runs.
// Never throws: memory running out is a failure like any other.
Status deflateText(DeflatedText& into, std::string_view text, int level);

class ZipBuilder {
 public:
  // Writes the part's next bytes into `out` (at most `room` of them) and answers how many it
  // wrote; 0 once the part is complete.
  using Source = std::function<Result<size_t>(char* out, size_t room)>;
  // Appends the next text of a part to `out`; answers false once there is no more.
  using Generator = std::function<bool(std::string& out)>;

  void add(std::string name, std::string data, int level);
  // A part made of pieces that stay owned by the caller until finish().
  void addPieces(std::string name, std::vector<std::string_view> pieces, int level);
  // A part made as it is compressed, never held whole.
  void addGenerated(std::string name, Generator generate, int level);
  void addSource(std::string name, Source source, int level);
  // A part whose middle was deflated beforehand, between pieces owned by the caller until finish().
  void addAround(std::string name, std::vector<std::string_view> before, const DeflatedText& middle,
                 std::vector<std::string_view> after, int level);

  // The archive; a failure of any run (memory running out included) fails it, with every thread
  // it started joined.
  Result<std::string> finish();

 private:
  // Text pulled from a source, or runs deflated beforehand.
  struct Segment {
    Source source;
    const DeflatedText* deflated = nullptr;
  };
  struct Part {
    std::string name;
    std::vector<Segment> segments;
    int level;
  };
  Result<std::string> assemble();

  std::vector<Part> parts_;
};

// For tests: called before each deflate run with whether it runs on a worker thread; what it
// throws is taken as that run's failure. Null (the default) calls nothing.
using DeflateRunHook = void (*)(bool onWorker);
void setDeflateRunHookForTesting(DeflateRunHook hook);
// For tests: sizes and offsets above `limit` are written in zip64 records (by default those that
// do not fit in 32 bits), so that the records are reached without parts of 4 GiB.
void setZip64LimitForTesting(uint64_t limit);

}  // namespace tovana::xlsx
