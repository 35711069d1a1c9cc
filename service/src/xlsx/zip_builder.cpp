#include "xlsx/zip_builder.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <system_error>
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

// A part's text is deflated in pieces of this size, several at a time on large sheets: each piece
// is a raw deflate run primed with the 32 KiB of text before it and ended by a sync flush (the
// part's last by the final block), so the runs join into one stream, and their checksums combine.
constexpr size_t kDeflateChunk = size_t{1} << 20;
constexpr size_t kDeflateWindow = size_t{32} << 10;

struct DeflateChunk {
  std::string_view in;
  std::string_view dictionary;
  int level;
  bool last;
  std::string out;
  uint32_t crc = 0;
  bool failed = false;
};

void deflateChunk(DeflateChunk& c) {
  z_stream z{};
  if (deflateInit2(&z, c.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    c.failed = true;
    return;
  }
  if (!c.dictionary.empty() &&
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(c.dictionary.data()),
                           static_cast<uInt>(c.dictionary.size())) != Z_OK) {
    c.failed = true;
  }
  c.out.resize(deflateBound(&z, static_cast<uLong>(c.in.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.in.data()));
  z.avail_in = static_cast<uInt>(c.in.size());
  const int flush = c.last ? Z_FINISH : Z_SYNC_FLUSH;
  size_t written = 0;
  while (!c.failed) {
    z.next_out = reinterpret_cast<Bytef*>(c.out.data() + written);
    z.avail_out = static_cast<uInt>(c.out.size() - written);
    int rc = deflate(&z, flush);
    written = c.out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) c.failed = true;
    if (!c.last && z.avail_in == 0 && z.avail_out != 0) break;
    if (z.avail_out == 0) c.out.resize(c.out.size() * 2);
  }
  deflateEnd(&z);
  c.out.resize(written);
  c.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(c.in.data()), static_cast<uInt>(c.in.size())));
}

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, uint64_t v) {
  put16(out, static_cast<uint32_t>(v & 0xffff));
  put16(out, static_cast<uint32_t>((v >> 16) & 0xffff));
}

// Large parts are deflated on as many threads as the machine has cores; small ones stay on the
// caller's thread.
void deflateAll(std::vector<DeflateChunk>& chunks) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < chunks.size();) deflateChunk(chunks[i]);
  };
  size_t threads = std::min(chunks.size(), usableCores());
  std::vector<std::thread> pool;
  for (size_t k = 1; k < threads; ++k) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads, same result
    }
  }
  work();
  for (auto& t : pool) t.join();
}


}  // namespace

Result<std::string> ZipBuilder::finish() {
  std::vector<DeflateChunk> chunks;
  std::vector<size_t> firstChunk;
  for (const Part& p : parts_) {
    firstChunk.push_back(chunks.size());
    for (std::string_view piece : p.pieces) {
      for (size_t at = 0; at < piece.size(); at += kDeflateChunk) {
        size_t primed = std::min(at, kDeflateWindow);
        chunks.push_back({piece.substr(at, kDeflateChunk), piece.substr(at - primed, primed), p.level, false, {}});
      }
    }
    if (chunks.size() == firstChunk.back()) chunks.push_back({{}, {}, p.level, false, {}});
    chunks.back().last = true;
  }
  firstChunk.push_back(chunks.size());
  deflateAll(chunks);

  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  const uint32_t dosTime = (static_cast<uint32_t>(t.tm_hour) << 11) | (static_cast<uint32_t>(t.tm_min) << 5) |
                           static_cast<uint32_t>(t.tm_sec / 2);
  const uint32_t dosDate = t.tm_year < 80 ? 0x21
                                          : (static_cast<uint32_t>(t.tm_year - 80) << 9) |
                                                (static_cast<uint32_t>(t.tm_mon + 1) << 5) |
                                                static_cast<uint32_t>(t.tm_mday);
  struct Entry {
    uint32_t crc;
    uint64_t packed, size, offset;
  };
  std::vector<Entry> entries;
  size_t total = 22;
  for (size_t i = 0; i < parts_.size(); ++i) {
    Entry e{0, 0, 0, 0};
    for (size_t k = firstChunk[i]; k < firstChunk[i + 1]; ++k) {
      if (chunks[k].failed) return errorf("cannot compress {}", parts_[i].name);
      e.crc = static_cast<uint32_t>(crc32_combine(e.crc, chunks[k].crc, static_cast<z_off_t>(chunks[k].in.size())));
      e.packed += chunks[k].out.size();
      e.size += chunks[k].in.size();
    }
    entries.push_back(e);
    total += 30 + 46 + 2 * parts_[i].name.size() + e.packed;
  }
  if (total > 0xffffffffULL) return Error("the workbook is too large to write");

  std::string out;
  out.reserve(total);
  auto header = [&](const Entry& e, const std::string& name) {
    put16(out, 20);  // version needed: deflate
    put16(out, 0);
    put16(out, 8);   // deflated
    put16(out, dosTime);
    put16(out, dosDate);
    put32(out, e.crc);
    put32(out, e.packed);
    put32(out, e.size);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
  };
  for (size_t i = 0; i < parts_.size(); ++i) {
    entries[i].offset = out.size();
    put32(out, 0x04034b50);
    header(entries[i], parts_[i].name);
    out += parts_[i].name;
    for (size_t k = firstChunk[i]; k < firstChunk[i + 1]; ++k) {
      out += chunks[k].out;
      std::string().swap(chunks[k].out);
    }
  }
  const size_t directory = out.size();
  for (size_t i = 0; i < parts_.size(); ++i) {
    put32(out, 0x02014b50);
    put16(out, 20);  // made by
    header(entries[i], parts_[i].name);
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, entries[i].offset);
    out += parts_[i].name;
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(parts_.size()));
  put16(out, static_cast<uint32_t>(parts_.size()));
  put32(out, out.size() - 12 - directory);
  put32(out, directory);
  put16(out, 0);
  return out;
}

}  // namespace tovana::xlsx
