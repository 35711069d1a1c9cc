#include "xlsx/zip_builder.h"

#include "common/os.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <thread>

namespace tovana::xlsx {

namespace {

// The cores this process may run on (its affinity mask, which a container or `taskset` narrows).
size_t usableCores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// A part's text is deflated in runs of this size, several at a time: each run is a raw deflate
// stream primed with the 32 KiB of text before it and ended by a sync flush (the part's last by
// the final block), so the runs join into one stream, and their checksums combine.
constexpr size_t kRunSize = size_t{1} << 20;
constexpr size_t kWindow = size_t{32} << 10;
constexpr size_t kRunsPerCore = 2;
// What a generated part's text is produced in, between copies into runs.
constexpr size_t kGenerateStep = size_t{64} << 10;

std::atomic<DeflateRunHook> gRunHook{nullptr};
constexpr uint64_t kZip64Limit = 0xfffffffeULL;  // 0xffffffff itself marks a zip64 field
std::atomic<uint64_t> gZip64Limit{kZip64Limit};

struct Run {
  std::unique_ptr<char[]> buffer;  // kRunSize bytes when the run copies its text, kept from batch to batch
  std::string_view in;
  std::string dictionary;
  std::string out;
  uint32_t crc = 0;
  bool last = false;
  enum Fault : uint8_t { None, Broken, OutOfMemory } fault = None;
};

void deflateBody(Run& r, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    r.fault = Run::Broken;
    return;
  }
  struct End {
    z_stream& z;
    ~End() { deflateEnd(&z); }
  } end{z};
  if (!r.dictionary.empty() &&
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(r.dictionary.data()),
                           static_cast<uInt>(r.dictionary.size())) != Z_OK) {
    r.fault = Run::Broken;
    return;
  }
  r.out.resize(deflateBound(&z, static_cast<uLong>(r.in.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(r.in.data()));
  z.avail_in = static_cast<uInt>(r.in.size());
  const int flush = r.last ? Z_FINISH : Z_SYNC_FLUSH;
  size_t written = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(r.out.data() + written);
    z.avail_out = static_cast<uInt>(r.out.size() - written);
    int rc = deflate(&z, flush);
    written = r.out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      r.fault = Run::Broken;
      return;
    }
    if (!r.last && z.avail_in == 0 && z.avail_out != 0) break;
    if (z.avail_out == 0) r.out.resize(r.out.size() * 2);
  }
  r.out.resize(written);
  r.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(r.in.data()), static_cast<uInt>(r.in.size())));
}

// Never throws: whatever goes wrong, memory running out included, is the run's fault.
void deflateRun(Run& r, int level, bool onWorker) noexcept {
  r.fault = Run::None;
  try {
    if (DeflateRunHook hook = gRunHook.load()) hook(onWorker);
    deflateBody(r, level);
  } catch (const std::bad_alloc&) {
    r.fault = Run::OutOfMemory;
  } catch (...) {
    r.fault = Run::Broken;
  }
}

// The first `n` runs, on as many threads as there are cores (each thread takes every
// threads-th run, the caller's thread among them); every thread is joined before this returns.
void deflateBatch(std::vector<Run>& runs, size_t n, int level) {
  const size_t threads = std::min(n, usableCores());
  auto stripe = [&runs, n, threads, level](size_t first, bool onWorker) {
    for (size_t i = first; i < n; i += threads) deflateRun(runs[i], level, onWorker);
  };
  std::vector<std::thread> pool;
  struct Join {
    std::vector<std::thread>& pool;
    ~Join() {
      for (auto& t : pool) {
        if (t.joinable()) t.join();
      }
    }
  } join{pool};
  pool.reserve(threads);
  size_t started = 1;
  for (; started < threads; ++started) {
    try {
      pool.emplace_back(stripe, started, true);
    } catch (const std::exception&) {
      break;  // fewer threads, same result: the caller takes the stripes left over
    }
  }
  stripe(0, false);
  for (size_t k = started; k < threads; ++k) stripe(k, false);
}

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, uint64_t v) {
  put16(out, static_cast<uint32_t>(v & 0xffff));
  put16(out, static_cast<uint32_t>((v >> 16) & 0xffff));
}

void put64(std::string& out, uint64_t v) {
  put32(out, v & 0xffffffffULL);
  put32(out, v >> 32);
}

constexpr uint32_t kZip64Marker = 0xffffffff;

// The archive's bytes as they are made, in pieces joined once their total is known: a packed run is
// copied out once, and never again as the archive grows (a buffer that doubles copies it again at
// each doubling, into memory freshly taken).
class Pieces {
 public:
  size_t size() const { return size_; }
  void add(std::string bytes) {
    Piece& p = pieces_.emplace_back();
    p.owned = std::move(bytes);
    p.view = p.owned;
    size_ += p.view.size();
  }
  // Bytes that outlive the archive's assembly.
  void addView(std::string_view bytes) {
    pieces_.emplace_back().view = bytes;
    size_ += bytes.size();
  }
  // A piece set later (the local header, once its sizes are known); until then it holds nothing.
  size_t reserve() {
    pieces_.emplace_back();
    return pieces_.size() - 1;
  }
  void set(size_t at, std::string bytes) {
    Piece& p = pieces_[at];
    size_ += bytes.size() - p.view.size();
    p.owned = std::move(bytes);
    p.view = p.owned;
  }
  // One buffer of exactly the archive's size; each piece is let go once copied.
  std::string join() {
    std::string out;
    out.reserve(size_);
    for (Piece& p : pieces_) {
      out.append(p.view);
      std::string().swap(p.owned);
    }
    pieces_.clear();
    size_ = 0;
    return out;
  }

 private:
  struct Piece {
    std::string owned;
    std::string_view view;
  };
  std::deque<Piece> pieces_;  // never moves a piece, so a view into its own text stays valid
  size_t size_ = 0;
};

// The last 32 KiB of `window` followed by `text`.
void slideWindow(std::string& window, std::string_view text) {
  if (text.size() >= kWindow) {
    window.assign(text.substr(text.size() - kWindow));
  } else {
    window.append(text);
    if (window.size() > kWindow) window.erase(0, window.size() - kWindow);
  }
}

ZipBuilder::Source piecesSource(std::vector<std::string_view> pieces) {
  return [pieces = std::move(pieces), piece = size_t{0}, at = size_t{0}](char* out,
                                                                        size_t room) mutable -> Result<size_t> {
    size_t n = 0;
    while (n < room && piece < pieces.size()) {
      size_t k = std::min(room - n, pieces[piece].size() - at);
      std::memcpy(out + n, pieces[piece].data() + at, k);
      n += k;
      at += k;
      if (at == pieces[piece].size()) ++piece, at = 0;
    }
    return n;
  };
}

}  // namespace

Status deflateText(DeflatedText& into, std::string_view text, int level) {
  try {
    std::vector<Run> runs((text.size() + kRunSize - 1) / kRunSize);
    for (size_t i = 0; i < runs.size(); ++i) {
      const size_t at = i * kRunSize;
      runs[i].in = text.substr(at, kRunSize);
      if (at >= kWindow) {
        runs[i].dictionary.assign(text.substr(at - kWindow, kWindow));
      } else {
        runs[i].dictionary = into.window;
        slideWindow(runs[i].dictionary, text.substr(0, at));
      }
    }
    deflateBatch(runs, runs.size(), level);
    for (Run& r : runs) {
      if (r.fault == Run::OutOfMemory) return Error("cannot compress the sheet: out of memory");
      if (r.fault != Run::None) return Error("cannot compress the sheet");
      into.crc = static_cast<uint32_t>(crc32_combine(into.crc, r.crc, static_cast<z_off_t>(r.in.size())));
      into.size += r.in.size();
      into.packed += r.out.size();
      into.runs.emplace_back(r.out);  // exactly its size; the run's own buffer goes with the batch
      r.out = std::string();
    }
    slideWindow(into.window, text);
    return {};
  } catch (const std::bad_alloc&) {
    return Error("cannot compress the sheet: out of memory");
  } catch (const std::exception& e) {
    return errorf("cannot compress the sheet: {}", e.what());
  }
}

void setDeflateRunHookForTesting(DeflateRunHook hook) { gRunHook.store(hook); }
void setZip64LimitForTesting(uint64_t limit) { gZip64Limit.store(std::min(limit, kZip64Limit)); }

void ZipBuilder::add(std::string name, std::string data, int level) {
  auto held = std::make_shared<std::string>(std::move(data));
  addSource(std::move(name),
            [held, at = size_t{0}](char* out, size_t room) mutable -> Result<size_t> {
              size_t n = std::min(room, held->size() - at);
              std::memcpy(out, held->data() + at, n);
              at += n;
              return n;
            },
            level);
}

void ZipBuilder::addPieces(std::string name, std::vector<std::string_view> pieces, int level) {
  addSource(std::move(name), piecesSource(std::move(pieces)), level);
}

void ZipBuilder::addGenerated(std::string name, Generator generate, int level) {
  struct State {
    Generator generate;
    std::string text;
    size_t at = 0;
    bool more = true;
  };
  auto st = std::make_shared<State>();
  st->generate = std::move(generate);
  addSource(std::move(name),
            [st](char* out, size_t room) -> Result<size_t> {
              size_t n = 0;
              while (n < room) {
                if (st->at == st->text.size()) {
                  st->text.clear();
                  st->at = 0;
                  while (st->more && st->text.size() < kGenerateStep) st->more = st->generate(st->text);
                  if (st->text.empty()) break;
                }
                size_t k = std::min(room - n, st->text.size() - st->at);
                std::memcpy(out + n, st->text.data() + st->at, k);
                n += k;
                st->at += k;
              }
              return n;
            },
            level);
}

void ZipBuilder::addSource(std::string name, Source source, int level) {
  parts_.push_back({std::move(name), {}, level});
  parts_.back().segments.push_back({std::move(source)});
}

void ZipBuilder::addAround(std::string name, std::vector<std::string_view> before, const DeflatedText& middle,
                           std::vector<std::string_view> after, int level) {
  parts_.push_back({std::move(name), {}, level});
  auto& segments = parts_.back().segments;
  segments.push_back({piecesSource(std::move(before))});
  segments.push_back({nullptr, &middle});
  segments.push_back({piecesSource(std::move(after))});
}

Result<std::string> ZipBuilder::finish() {
  try {
    return assemble();
  } catch (const std::bad_alloc&) {
    return Error("cannot write the workbook: out of memory");
  } catch (const std::exception& e) {
    return errorf("cannot write the workbook: {}", e.what());
  }
}

Result<std::string> ZipBuilder::assemble() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  (void)os::localTime(now, &t);
  const uint32_t dosTime = (static_cast<uint32_t>(t.tm_hour) << 11) | (static_cast<uint32_t>(t.tm_min) << 5) |
                           static_cast<uint32_t>(t.tm_sec / 2);
  const uint32_t dosDate = t.tm_year < 80 ? 0x21
                                          : (static_cast<uint32_t>(t.tm_year - 80) << 9) |
                                                (static_cast<uint32_t>(t.tm_mon + 1) << 5) |
                                                static_cast<uint32_t>(t.tm_mday);
  struct Entry {
    uint32_t crc = 0;
    uint64_t packed = 0, size = 0, offset = 0;
  };
  const uint64_t limit = gZip64Limit.load();
  auto bigSizes = [&](const Entry& e) { return e.size > limit || e.packed > limit; };
  // The fields local and central headers share; a zip64 entry's sizes move to its extra field.
  auto header = [&](std::string& out, const Entry& e, const std::string& name, bool zip64, size_t extra) {
    put16(out, zip64 ? 45 : 20);  // version needed: deflate, or zip64
    put16(out, 0);
    put16(out, 8);  // deflated
    put16(out, dosTime);
    put16(out, dosDate);
    put32(out, e.crc);
    put32(out, bigSizes(e) ? kZip64Marker : e.packed);
    put32(out, bigSizes(e) ? kZip64Marker : e.size);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, static_cast<uint32_t>(extra));
  };

  std::vector<Run> runs(usableCores() * kRunsPerCore);
  std::vector<Entry> entries;
  Pieces out;
  for (Part& p : parts_) {
    Entry e;
    e.offset = out.size();
    const size_t localHeader = out.reserve();  // written once the sizes are known
    std::string before;  // the last 32 KiB of the part's text so far
    size_t n = 0;        // runs filled and not yet deflated
    auto deflateFilled = [&]() -> Status {
      deflateBatch(runs, n, p.level);
      for (size_t i = 0; i < n; ++i) {
        const Run& r = runs[i];
        if (r.fault == Run::OutOfMemory) return errorf("cannot compress {}: out of memory", p.name);
        if (r.fault != Run::None) return errorf("cannot compress {}", p.name);
        e.crc = static_cast<uint32_t>(crc32_combine(e.crc, r.crc, static_cast<z_off_t>(r.in.size())));
        e.size += r.in.size();
        e.packed += r.out.size();
        out.add(r.out);  // a copy of exactly its size: the run's buffer serves the next batch
      }
      n = 0;
      return {};
    };
    for (size_t k = 0; k < p.segments.size(); ++k) {
      const Segment& seg = p.segments[k];
      const bool lastSegment = k + 1 == p.segments.size();
      if (seg.deflated != nullptr) {
        TOVANA_TRY(deflateFilled());
        for (const std::string& packed : seg.deflated->runs) out.addView(packed);
        e.crc = static_cast<uint32_t>(crc32_combine(e.crc, seg.deflated->crc, static_cast<z_off_t>(seg.deflated->size)));
        e.size += seg.deflated->size;
        e.packed += seg.deflated->packed;
        before = seg.deflated->window;
        if (!lastSegment) continue;
      }
      // Runs of the segment's text; the part's last run (empty when its text ended with the one
      // before) ends the stream.
      for (bool ended = false; !ended;) {
        if (n == runs.size()) TOVANA_TRY(deflateFilled());
        Run& r = runs[n];
        if (!r.buffer) r.buffer = std::make_unique_for_overwrite<char[]>(kRunSize);
        size_t filled = 0;
        while (seg.source && filled < kRunSize) {
          TOVANA_ASSIGN(size_t got, seg.source(r.buffer.get() + filled, kRunSize - filled));
          if (got == 0) break;
          filled += got;
        }
        ended = filled < kRunSize;
        r.last = ended && lastSegment;
        if (filled == 0 && !r.last) break;
        r.in = std::string_view(r.buffer.get(), filled);
        r.dictionary = before;
        slideWindow(before, r.in);
        ++n;
      }
    }
    TOVANA_TRY(deflateFilled());
    std::string local;
    put32(local, 0x04034b50);
    header(local, e, p.name, bigSizes(e), bigSizes(e) ? 20 : 0);
    local += p.name;
    if (bigSizes(e)) {
      // A local header's zip64 field holds both sizes.
      put16(local, 1);
      put16(local, 16);
      put64(local, e.size);
      put64(local, e.packed);
    }
    out.set(localHeader, std::move(local));
    entries.push_back(e);
  }
  std::vector<Run>().swap(runs);

  const uint64_t directory = out.size();
  std::string tail;  // the central directory and its end records
  for (size_t i = 0; i < parts_.size(); ++i) {
    const Entry& e = entries[i];
    const bool bigOffset = e.offset > limit;
    std::string extra;
    if (bigSizes(e)) {
      put64(extra, e.size);
      put64(extra, e.packed);
    }
    if (bigOffset) put64(extra, e.offset);
    const bool zip64 = !extra.empty();
    put32(tail, 0x02014b50);
    put16(tail, zip64 ? 45 : 20);  // made by
    header(tail, e, parts_[i].name, zip64, zip64 ? extra.size() + 4 : 0);
    put16(tail, 0);  // comment
    put16(tail, 0);  // disk
    put16(tail, 0);  // internal attributes
    put32(tail, 0);  // external attributes
    put32(tail, bigOffset ? kZip64Marker : e.offset);
    tail += parts_[i].name;
    if (zip64) {
      put16(tail, 1);
      put16(tail, static_cast<uint32_t>(extra.size()));
      tail += extra;
    }
  }
  const uint64_t directorySize = tail.size();
  const uint64_t count = parts_.size();
  const bool manyEntries = count >= 0xffff;
  if (manyEntries || directorySize > limit || directory > limit) {
    const uint64_t record = directory + tail.size();
    put32(tail, 0x06064b50);
    put64(tail, 44);  // the record's size after this field
    put16(tail, 45);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, count);
    put64(tail, count);
    put64(tail, directorySize);
    put64(tail, directory);
    put32(tail, 0x07064b50);  // its locator
    put32(tail, 0);
    put64(tail, record);
    put32(tail, 1);
  }
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, manyEntries ? 0xffff : static_cast<uint32_t>(count));
  put16(tail, manyEntries ? 0xffff : static_cast<uint32_t>(count));
  put32(tail, directorySize > limit ? kZip64Marker : directorySize);
  put32(tail, directory > limit ? kZip64Marker : directory);
  put16(tail, 0);
  out.add(std::move(tail));
  return out.join();
}

}  // namespace tovana::xlsx
