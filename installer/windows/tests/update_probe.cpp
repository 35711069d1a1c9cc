// The updater's Windows path without the pages, for the installer's checks under Wine: the same
// steps the page command "download and restart" takes on Windows, from the update document to the
// installer started and staged.
//   update_probe update <endpoint> <pubkey base64> <CA file> <current version> <install dir> <identifier>
//     prints each progress event's name, then "ending" when the program would end for the
//     installer and "staged <version>" (exit 0), or the failure's text (exit 1)
//   update_probe recover <install dir> <self>
//     prints "undone <0|1> restart <0|1> trial <0|1>" (exit 0) or the failure's text (exit 1)
//   update_probe confirm <install dir>          the pair on trial saw its service ready
//   update_probe restore <install dir> <self> <version>
//     the pair on trial could not start: the kept pair back, the release recorded; prints
//     "restart <0|1>"
//   update_probe rolled-back <install dir>      prints "<version> told <0|1>", or "none"
#include <cstdio>
#include <memory>
#include <string>

#include "core/update_steps.h"
#include "platform/curl_update_fetcher.h"
#include "platform/windows/update_installer.h"

namespace {

using namespace tovana;

class ProbeFetcher final : public platform::CurlUpdateFetcher {
 public:
  explicit ProbeFetcher(std::string ca) { ca_file_ = std::move(ca); }
};

int fail(const Error& e) {
  std::printf("failed: %s\n", e.text().c_str());
  return 1;
}

int update(char** argv) {
  shell::UpdateSource source{std::make_shared<ProbeFetcher>(argv[4]), argv[2], argv[3], argv[5], "windows-x86_64"};
  auto doc = shell::fetch_update_document(source, std::chrono::seconds(60));
  if (!doc.ok()) return fail(doc.error());
  if (!*doc) {
    std::printf("current\n");
    return 0;
  }
  auto installer = shell::download_verified(source, **doc, std::chrono::seconds(120), [](nlohmann::json event) {
    std::printf("event %s\n", event["event"].get<std::string>().c_str());
  });
  if (!installer.ok()) return fail(installer.error());
  Status s = platform::install_and_end(argv[7], std::filesystem::u8path(argv[6]), *installer, (*doc)->version,
                                       [] { std::printf("ending\n"); });
  if (!s.ok()) return fail(s.error());
  std::printf("staged %s\n", (*doc)->version.c_str());
  return 0;
}

int recover(char** argv) {
  auto r = platform::recover_installed_pair(std::filesystem::u8path(argv[2]), std::filesystem::u8path(argv[3]));
  if (!r.ok()) return fail(r.error());
  std::printf("undone %d restart %d trial %d\n", r->undone ? 1 : 0, r->restart ? 1 : 0, r->trial ? 1 : 0);
  return 0;
}

int confirm(char** argv) {
  Status s = platform::confirm_installed_pair(std::filesystem::u8path(argv[2]));
  if (!s.ok()) return fail(s.error());
  std::printf("confirmed\n");
  return 0;
}

int restore(char** argv) {
  const auto dir = std::filesystem::u8path(argv[2]);
  auto r = platform::restore_previous_pair(dir, std::filesystem::u8path(argv[3]));
  if (!r.ok()) return fail(r.error());
  Status s = platform::record_rollback(dir, argv[4]);
  if (!s.ok()) return fail(s.error());
  std::printf("restart %d\n", *r ? 1 : 0);
  return 0;
}

int rolled_back(char** argv) {
  auto r = platform::read_rollback(std::filesystem::u8path(argv[2]));
  if (!r) {
    std::printf("none\n");
  } else {
    std::printf("%s told %d\n", r->version.c_str(), r->told ? 1 : 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 8 && std::string(argv[1]) == "update") return update(argv);
  if (argc == 4 && std::string(argv[1]) == "recover") return recover(argv);
  if (argc == 3 && std::string(argv[1]) == "confirm") return confirm(argv);
  if (argc == 5 && std::string(argv[1]) == "restore") return restore(argv);
  if (argc == 3 && std::string(argv[1]) == "rolled-back") return rolled_back(argv);
  std::fprintf(stderr, "usage: update_probe update|recover ...\n");
  return 2;
}
