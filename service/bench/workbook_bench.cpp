// Workbook figures on 100,000 voters: writing the workbook, parsing it alone, importing it end to
// end into an encrypted workspace (upload to "completed", with the peak resident memory), exporting
// the register, writing the template, and openpyxl's read-only pass over the same file.
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/ids.h"
#include "common/log.h"
#include "common/secure_bytes.h"
#include "domain/exports.h"
#include "domain/import_jobs.h"
#include "storage/store.h"
#include "bench_setup.h"
#include "support/test_support.h"
#include "xlsx/reader.h"

using namespace tovana;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time on the monotonic clock from t to now, in seconds as a double.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads one /proc/self/status field in kB. The key must include its colon, as in "VmRSS:", because
// the number is parsed from the text right after it; std::stol skips the spaces and stops at "
// kB". Returns -1 when no line starts with the key.
long statusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// Resets the peak resident size so the next reading covers only what follows.
void resetPeak() {
  // Writing 5 to clear_refs is the Linux request that sets VmHWM back to the current VmRSS.
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// Sums the uncompressed sizes of the entries whose names contain "worksheets/" or "sharedStrings",
// which is the XML a reader must inflate. main later divides the import's memory rise by this
// total.
uint64_t inflatedSheetBytes(const std::string& bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 for freep keeps libzip from freeing the caller's bytes, and zip_discard closes the
  // archive without writing anything back.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  uint64_t total = 0;
  // If the archive fails to open, za is null, so the loop never runs and the result is 0.
  for (zip_int64_t i = 0; za != nullptr && i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0) {
      std::string name = st.name;
      if (name.find("worksheets/") != std::string::npos || name.find("sharedStrings") != std::string::npos) {
        total += st.size;
      }
    }
  }
  if (za != nullptr) zip_discard(za);
  zip_error_fini(&ze);
  return total;
}



// The installation and the local profile the registers belong to.
Status addProfile(storage::Conn& c, const std::string& at) {
  // Fixed ids: 'profile-local' is the profile that every voter row and every export call here
  // refers to.
  TOVANA_TRY(c.run("INSERT INTO installations(id, telemetry_preference, setup_complete, created_at, updated_at) "
                   "VALUES('inst-1', 'disabled', 1, ?, ?)",
                   at, at));
  return c.run("INSERT INTO profiles(id, installation_id, kind, name, organization, active, created_at) "
               "VALUES('profile-local', 'inst-1', 'local', 'Local office', 'County', 1, ?)",
               at);
}

// A register of about 87 MB of text made of control characters, each of which the shared strings
// spell as a six-byte escape: the export's peak rise above the resident size before it.
bool exportControlText(const Context& ctx, const tovana::testing::TempDir& dir) {
  // 2,720 voters × 18 fields × 1,780 chars = 87,148,800 bytes, plus a 9-byte "RN0000000" number
  // each, which gives about 87.17 MB, printed as 87.2 MB.
  constexpr int kVoters = 2'720;
  constexpr size_t kFieldChars = 1'780;  // in each text field but the number and the birth date
  SecureBytes key(storage::kDatabaseKeySize);
  (void)randomBytes(key.data(), key.size());
  auto opened = storage::openEncryptedStore(ctx, dir.file("control.db"), key);
  if (!opened.ok()) return false;
  storage::StorePtr store = *opened;
  const std::string at = "2026-01-01T00:00:00Z";
  // A fixed seed makes the text the same on every run. The top five bits of each step (0..31)
  // taken mod 8 plus 1 give 1..8, so every character is a control character.
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto field = [&] {
    std::string s(kFieldChars, '\x01');
    for (char& c : s) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>(1 + (seed >> 59) % 8);  // 0x01..0x08
    }
    return s;
  };
  size_t textBytes = 0;
  auto filled = store->withConn(ctx, [&](storage::Conn& c) -> Status {
    TOVANA_TRY(addProfile(c, at));
    // All 2,720 inserts run in one transaction. A failing insert returns through TOVANA_TRY before
    // COMMIT.
    TOVANA_TRY(c.run("BEGIN"));
    for (int i = 0; i < kVoters; ++i) {
      std::string rn = fmt::format("RN{:07}", i);
      // f[0..17] fill the text columns in order. birth_date alone is bound to "", and regnum and
      // regnum_normalized both take rn.
      std::string f[18];
      for (auto& s : f) s = field();
      textBytes += rn.size() + 18 * kFieldChars;
      TOVANA_TRY(c.run("INSERT INTO voters(id, profile_id, regnum, regnum_normalized, reg_date, pa, division, "
                       "last_name, first_name, middle_name, other_name, house_no, street, district_street, "
                       "birth_date, document_type, occupation, workplace, gender, vote_preference, telephone, zone, "
                       "street_captain, created_at, updated_at) VALUES(?, 'profile-local', ?, ?, ?, ?, ?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       "v" + rn, rn, rn, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], "", f[10],
                       f[11], f[12], f[13], f[14], f[15], f[16], f[17], at, at));
    }
    return c.run("COMMIT");
  });
  if (!filled.ok()) {
    std::fprintf(stderr, "control register: %s\n", filled.error().text().c_str());
    return false;
  }
  // The resident size is read before the peak is reset, so VmHWM minus it later gives the export's
  // own rise in kB, divided by 1024 for MiB.
  long rssBefore = statusKb("VmRSS:");
  resetPeak();
  auto t0 = Clock::now();
  auto exported = domain::ExportVoters(ctx, *store, {"profile-local", "admin-1"}, {});
  if (!exported.ok()) {
    std::fprintf(stderr, "control export: %s\n", exported.error().text().c_str());
    return false;
  }
  std::printf("export %d voters of %.1f MB control-character text: %.3f s, %zu bytes, peak %.1f MiB above the "
              "%.1f MiB before\n",
              kVoters, textBytes / 1e6, secondsSince(t0), exported->size(),
              (statusKb("VmHWM:") - rssBefore) / 1024.0, rssBefore / 1024.0);
  (void)store->Close();
  return true;
}

}  // namespace

int main() {
  constexpr int kVoters = 100'000;
  // Logging is turned off so that log output does not count toward the timings.
  setLogEnabled(false);
  // As the service does: freed blocks are overwritten, which import and export pay for (by the
  // program's own allocation entry points where they are linked in).
#ifndef TOVANA_WIPING_MALLOC
  wipeFreedMemory();
#endif
  Context ctx = Context::background();

  // This timing covers building the 100,000 synthetic voters as well as writing the workbook.
  auto t0 = Clock::now();
  std::vector<domain::Voter> voters;
  voters.reserve(kVoters);
  for (int i = 0; i < kVoters; ++i) voters.push_back(bench::syntheticVoter(i));
  auto workbook = domain::VoterWorkbook(voters);
  if (!workbook.ok()) {
    std::fprintf(stderr, "workbook: %s\n", workbook.error().text().c_str());
    return 1;
  }
  // Drops the voter vector's storage so it is not held through the parse and import phases that
  // follow.
  voters = {};
  uint64_t inflated = inflatedSheetBytes(*workbook);
  std::printf("generate %d-row workbook: %.3f s, %zu bytes packed, %.1f MiB sheet + shared strings inflated\n",
              kVoters, secondsSince(t0), workbook->size(), static_cast<double>(inflated) / (1 << 20));

  // The scope frees the parsed rows before the import's baseline is read.
  t0 = Clock::now();
  {
    auto wb = xlsx::Workbook::open(*workbook);
    // A failed open is carried into rows as its error, so one check covers both steps.
    auto rows = wb.ok() ? wb->readSheet(0) : Result<xlsx::SheetRows>(wb.error());
    if (!rows.ok()) {
      std::fprintf(stderr, "parse: %s\n", rows.error().text().c_str());
      return 1;
    }
    std::printf("parse alone: %.3f s (%zu rows)\n", secondsSince(t0), rows->size());
  }

  tovana::testing::TempDir dir;
  SecureBytes key(storage::kDatabaseKeySize);
  (void)randomBytes(key.data(), key.size());
  auto opened = storage::openEncryptedStore(ctx, dir.file("workspace.db"), key);
  if (!opened.ok()) {
    std::fprintf(stderr, "store: %s\n", opened.error().text().c_str());
    return 1;
  }
  storage::StorePtr store = *opened;
  const std::string at = "2026-01-01T00:00:00Z";
  // Adds the installation, the profile and administrator 'admin-1', the id that the later export
  // call passes.
  auto setup = store->withConn(ctx, [&](storage::Conn& c) -> Status {
    TOVANA_TRY(addProfile(c, at));
    return c.run("INSERT INTO administrators(id, profile_id, name, email, password_hash, created_at) "
                 "VALUES('admin-1', 'profile-local', 'Clerk', 'clerk@example.org', 'unused', ?)",
                 at);
  });
  if (!setup.ok()) {
    std::fprintf(stderr, "setup: %s\n", setup.error().text().c_str());
    return 1;
  }

  // Same baseline-then-reset pattern as the control-text export, so the peak covers only the
  // import.
  long rssBefore = statusKb("VmRSS:");
  resetPeak();
  t0 = Clock::now();
  domain::ImportJobs jobs;
  auto job = domain::StartImport(ctx, jobs, store, "voters.xlsx", "master", "skip", *workbook);
  if (!job.ok()) {
    std::fprintf(stderr, "start: %s\n", job.error().text().c_str());
    return 1;
  }
  domain::ImportJob state;
  double validated = 0;
  // Polls every 20 ms until CompletedAt is set. validated records the first poll whose status is
  // no longer "validating", so it is only as precise as the poll interval. A failed GetImport is
  // simply polled again.
  for (;;) {
    auto got = domain::GetImport(ctx, *store, job->ID);
    if (got.ok() && validated == 0 && got->Status != "validating") validated = secondsSince(t0);
    if (got.ok() && got->CompletedAt) {
      state = *got;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double importSeconds = secondsSince(t0);
  // Waits for the job runner to go idle before VmHWM is read, so any work still running after
  // completion falls inside the peak.
  jobs.waitIdle();
  long peak = statusKb("VmHWM:");
  std::printf("import end to end: %.3f s (validation done at %.3f s), status %s, %lld inserted, %lld failed\n",
              importSeconds, validated, state.Status.c_str(), static_cast<long long>(state.InsertedRows),
              static_cast<long long>(state.FailedRows));
  // The rise in kB times 1024 gives bytes, which are divided by the inflated sheet bytes; for
  // example, 300 MiB over 150 MiB gives 2.00.
  std::printf("import peak resident: %.1f MiB (%.1f MiB above the %.1f MiB before), %.2f x the inflated sheet\n",
              peak / 1024.0, (peak - rssBefore) / 1024.0, rssBefore / 1024.0,
              (peak - rssBefore) * 1024.0 / static_cast<double>(inflated));

  rssBefore = statusKb("VmRSS:");
  resetPeak();
  t0 = Clock::now();
  auto exported = domain::ExportVoters(ctx, *store, {"profile-local", "admin-1"}, {});
  if (!exported.ok()) {
    std::fprintf(stderr, "export: %s\n", exported.error().text().c_str());
    return 1;
  }
  std::printf("export %d voters: %.3f s, %zu bytes, peak %.1f MiB above the %.1f MiB before\n", kVoters,
              secondsSince(t0), exported->size(), (statusKb("VmHWM:") - rssBefore) / 1024.0, rssBefore / 1024.0);
  {
    // The exported register must read back as 100,001 rows: the header plus one row per voter.
    auto back = xlsx::Workbook::open(*exported);
    auto rows = back.ok() ? back->readSheet(0) : Result<xlsx::SheetRows>(back.error());
    if (!rows.ok() || rows->size() != kVoters + 1) {
      std::fprintf(stderr, "export read back: %s\n", rows.ok() ? "wrong row count" : rows.error().text().c_str());
      return 1;
    }
  }

  t0 = Clock::now();
  auto templ = domain::VoterTemplate();
  // Reported in milliseconds. The size shows 0 if the template failed.
  std::printf("template: %.2f ms, %zu bytes\n", secondsSince(t0) * 1000, templ.ok() ? templ->size() : 0);

  // openpyxl needs a file on disk. Its read-only pass counts the rows of the first sheet and
  // prints the count.
  std::string file = dir.file("voters.xlsx");
  tovana::testing::writeAll(file, *workbook);
  std::string cmd = tovana::testing::oraclePython() +
                    " -c \"import openpyxl,sys; wb=openpyxl.load_workbook(sys.argv[1], read_only=True); "
                    "print(sum(1 for _ in wb.worksheets[0].iter_rows(values_only=True)))\" " +
                    file;
  t0 = Clock::now();
  std::string out;
  // The comparison lines are printed only when the Python process exits with 0.
  int rc = tovana::testing::runCommand(cmd, &out);
  double py = secondsSince(t0);
  if (rc == 0) {
    // The workbook is parsed again here, so the comparison uses a fresh timing. A ratio above 1
    // means openpyxl took longer than this parser.
    t0 = Clock::now();
    auto wb = xlsx::Workbook::open(*workbook);
    auto rows = wb->readSheet(0);
    double ours = secondsSince(t0);
    std::printf("openpyxl read-only pass: %.3f s (%s rows); our parse %.3f s; ratio %.1f\n", py,
                std::string(out.substr(0, out.find('\n'))).c_str(), ours, py / ours);
    std::printf("import end to end %.3f s / openpyxl read-only pass %.3f s: ratio %.2f\n", importSeconds, py,
                importSeconds / py);
  }
  (void)store->Close();
  // The exit status is 1 if the control-text export fails, even when everything before it
  // succeeded.
  return exportControlText(ctx, dir) ? 0 : 1;
}
