// The updater against a real HTTPS server on 127.0.0.1 (its certificate from a throwaway
// authority made here, trusted only by the tests' fetcher), with packages signed by minisign under
// key pairs made here, installed into a temporary folder that stands for the executable's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "core/plugins.h"
#include "core/updater.h"
#include "core/updater_plugin.h"
#include "platform/linux/update_client.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tovana;
using namespace tovana::shell;
using nlohmann::json;
using tovana::testing::readAll;
using tovana::testing::runCommand;
using tovana::testing::TempDir;
using tovana::testing::writeAll;

namespace {

// ---- certificates, keys, signatures ----

struct Material {
  TempDir dir;
  std::string ca, cert, key;
  std::string pubkey_b64;  // the good key, as the manifest carries it
};

std::string b64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

const Material& material() {
  static Material* m = [] {
    auto* out = new Material;
    const std::string d = out->dir.path();
    writeAll(out->dir.file("ext.cnf"),
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd =
        "cd '" + d + "' && openssl req -x509 -new" + ec +
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=throwaway-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null && "
        "openssl req -new" + ec + "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null && "
        "minisign -G -W -p good.pub -s good.key >/dev/null && minisign -G -W -p other.pub -s other.key >/dev/null";
    if (runCommand(cmd) != 0) throw std::runtime_error("openssl or minisign could not make the test material");
    out->ca = out->dir.file("ca.pem");
    out->cert = out->dir.file("srv.pem");
    out->key = out->dir.file("srv.key");
    out->pubkey_b64 = b64(readAll(out->dir.file("good.pub")));
    return out;
  }();
  return *m;
}

// The minisign signature file of `data` under the key pair `which` ("good" or "other").
std::string sign(const std::string& data, const std::string& which,
                 const std::string& comment = package_trusted_comment("0.5.0", update_platform_key())) {
  TempDir t;
  writeAll(t.file("pkg"), data);
  const std::string cmd = "minisign -S -s '" + material().dir.file(which + ".key") + "' -m '" + t.file("pkg") +
                          "' -x '" + t.file("pkg.minisig") + "' -t '" + comment + "' >/dev/null";
  if (runCommand(cmd) != 0) throw std::runtime_error("minisign could not sign");
  return readAll(t.file("pkg.minisig"));
}

// ---- a small HTTPS/1.1 server ----

struct Reply {
  std::string bytes;
  bool stall = false;  // send nothing and keep the connection open until released or stopped
};

Reply answer(int status, const std::string& body, const std::string& extra = "") {
  return {fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra, body)};
}

Reply chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += 7000) {
    const std::string part = body.substr(i, 7000);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return {out + "0\r\n\r\n"};
}

class TlsServer {
 public:
  using Handler = std::function<Reply(const std::string& target)>;

  TlsServer() {
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, material().cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, material().key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server certificate not loaded");
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TlsServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string base(const std::string& host = "127.0.0.1") const { return fmt::format("https://{}:{}", host, port_); }
  void route(const std::string& target, Reply r) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[target] = std::move(r);
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Stalled connections are closed.
  void release_stalls() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) {
        close(c);
        return;
      }
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string buf;
      char chunk[4096];
      for (;;) {
        size_t end;
        bool closed = false;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) {
            closed = true;
            break;
          }
          buf.append(chunk, static_cast<size_t>(n));
        }
        if (closed) break;
        const std::string first = buf.substr(0, buf.find("\r\n"));
        buf.erase(0, end + 4);
        const std::string target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        Reply reply;
        {
          std::lock_guard<std::mutex> l(mu_);
          seen_.push_back(target);
          auto it = routes_.find(target);
          reply = it == routes_.end() ? answer(404, "") : it->second;
        }
        if (reply.stall) {
          std::unique_lock<std::mutex> l(mu_);
          cv_.wait(l, [this] { return stopping_ || released_; });
          break;
        }
        if (SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size())) <= 0) break;
      }
    }
    SSL_free(ssl);
    std::lock_guard<std::mutex> l(mu_);
    std::erase(conns_, c);
    close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> seen_;
};

// The fetcher of the program, trusting the throwaway authority only.
class TrustingFetcher : public platform::CurlUpdateFetcher {
 public:
  explicit TrustingFetcher(std::string ca) { ca_file_ = std::move(ca); }
};

// Counts the ends of the threads it fetched on, each end taking `linger` longer than it would.
struct ThreadEnds {
  std::atomic<int> count{0};
  std::chrono::milliseconds linger{0};
};

class WatchingFetcher : public TrustingFetcher {
 public:
  WatchingFetcher(std::string ca, ThreadEnds& ends) : TrustingFetcher(std::move(ca)), ends_(ends) {}
  Result<std::string> get(const std::string& url, std::chrono::milliseconds timeout, uint64_t limit,
                          const std::function<void(std::optional<uint64_t>)>& on_start,
                          const std::function<void(size_t)>& on_chunk) override {
    struct AtEnd {
      ThreadEnds* ends = nullptr;
      ~AtEnd() {
        if (ends == nullptr) return;
        std::this_thread::sleep_for(ends->linger);
        ends->count.fetch_add(1);
      }
    };
    thread_local AtEnd at_end;
    at_end.ends = &ends_;
    return TrustingFetcher::get(url, timeout, limit, on_start, on_chunk);
  }

 private:
  ThreadEnds& ends_;
};

struct NoDialogs : platform::Dialogs {
  void save(const platform::SaveRequest&, std::function<void(std::optional<platform::SaveChoice>)> d) override {
    d(std::nullopt);
  }
  void open(const platform::OpenRequest&, std::function<void(std::vector<std::string>)> d) override { d({}); }
  void message(const std::string&, const std::string&, std::function<void()> d) override { d(); }
  void ask(const std::string&, const std::string&, std::function<void(bool)> d) override { d(false); }
};
struct NoOpener : platform::Opener {
  Status open_url(const std::string&) override { return {}; }
};

// The folder's files and their contents (the programs and anything left beside them).
std::map<std::string, std::string> folder(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = readAll(e.path().string());
  return out;
}

const std::string kEndpointPath = "/downloads/tovana/update/latest.json";

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = build_context();
    ASSERT_TRUE(ctx.ok());
    bridge_ = std::make_unique<PageBridge>(ctx->permissions, nullptr, "n0nce");
    register_plugin_commands(*bridge_, PluginDeps{dialogs_, opener_, ctx->permissions,
                                                  [] { return std::pair<int, int>{0, 0}; },
                                                  [] { return Status(); }, [](int) {}});
    writeAll(dir_.file("tovana-desktop"), "old desktop");
    writeAll(dir_.file("tovana-local-service"), "old service");
    UpdaterDeps deps;
    deps.fetcher = std::make_shared<WatchingFetcher>(material().ca, thread_ends_);
    deps.endpoint = server_.base() + kEndpointPath;
    deps.public_key_base64 = material().pubkey_b64;
    deps.current_version = "0.4.0";
    deps.platform = std::string(update_platform_key());
    // Each install is followed by a good first start, which lets the next one in.
    deps.install = [this](const std::vector<PackageEntry>& e) -> Status {
      TOVANA_TRY(platform::replace_programs(dir_.path(), e));
      return platform::confirm_programs(dir_.path());
    };
    deps.rolled_back = [this] { return platform::read_rollback(dir_.path()); };
    deps.rollback_told = [this] { ASSERT_TRUE(platform::mark_rollback_told(dir_.path()).ok()); };
    deps.post = [this](std::function<void()> task) {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.push_back(std::move(task));
      cv_.notify_all();
    };
    deps.evaluate = [this](const std::string& script) { delivered_.push_back(script); };
    deps.adopt = [this](std::thread t) {
      std::lock_guard<std::mutex> l(mu_);
      threads_.push_back(std::move(t));
    };
    register_updater_commands(*bridge_, std::move(deps));
  }

  // No thread of the updater outlives the test: the process's end would find its state still held.
  void TearDown() override {
    server_.release_stalls();
    join_threads();
  }

  // The threads the calls started so far, each ended and joined.
  size_t join_threads() {
    std::vector<std::thread> started;
    {
      std::lock_guard<std::mutex> l(mu_);
      started.swap(threads_);
    }
    for (auto& t : started) t.join();
    return started.size();
  }

  using Answer = std::shared_ptr<std::optional<std::string>>;

  // Sends one call through the bridge; its answer arrives while `wait` runs the main-thread tasks.
  Answer start(const std::string& cmd, const json& args = json::object()) {
    auto reply = std::make_shared<std::optional<std::string>>();
    const json envelope = {
        {"nonce", "n0nce"}, {"document", "0123456789abcdef0123456789abcdef"}, {"cmd", cmd}, {"args", args}};
    bridge_->handle(envelope.dump(), true,
                    [reply](std::string a) { *reply = std::move(a); });
    return reply;
  }

  json wait(const Answer& reply) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*reply) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> l(mu_);
        if (!cv_.wait_until(l, limit, [this] { return !tasks_.empty(); })) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    if (!*reply) return {{"ok", false}, {"error", "no answer"}};
    // Tasks posted before the answer (progress) have run; none may come after it.
    return json::parse(**reply);
  }

  // One call, answered.
  json call(const std::string& cmd, const json& args = json::object()) { return wait(start(cmd, args)); }

  // Serves a document offering `version` with the package at /pkg and the given signature file.
  void offer(const std::string& version, const std::string& signature, const json& notes = "Faster turnout.") {
    json doc = {{"version", version},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{update_platform_key(), {{"url", server_.base() + "/pkg"}, {"signature", b64(signature)}}}}}};
    if (!notes.is_null()) doc["notes"] = notes;
    server_.route(kEndpointPath, answer(200, doc.dump()));
  }

  // The channel items delivered so far, as {index, message} or {index, end}.
  std::vector<json> channel_items() {
    std::vector<json> out;
    for (const auto& s : delivered_) {
      // "...__deliver(<id>, <item>);"
      const size_t call = s.find("__deliver(");
      const size_t item = call == std::string::npos ? call : s.find(", ", call);
      if (item != std::string::npos && s.ends_with(");")) out.push_back(json::parse(s.substr(item + 2, s.size() - item - 4)));
    }
    return out;
  }

  std::string package(size_t padding = 0) {
    desktop_ = "new desktop" + std::string(padding, 'x');
    return write_update_package({{"tovana-desktop", desktop_}, {"tovana-local-service", "new service"}});
  }

  TlsServer server_;
  TempDir dir_;
  NoDialogs dialogs_;
  NoOpener opener_;
  std::unique_ptr<PageBridge> bridge_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> delivered_;
  std::string desktop_;
  ThreadEnds thread_ends_;
  std::vector<std::thread> threads_;
};

// The pages' classification of an updater failure: any of these words makes it "invalid".
bool classified_invalid(const std::string& message) {
  std::string m = message;
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : {"signature", "public key", "pubkey", "verify", "json", "semver", "platform"}) {
    if (m.find(w) != std::string::npos) return true;
  }
  return false;
}

TEST(UpdaterFormats, VersionsCompareByThreeNumbers) {
  struct Case {
    const char* available;
    const char* current;
    bool newer;
  };
  for (auto c : {Case{"0.4.1", "0.4.0", true}, Case{"0.10.0", "0.9.9", true}, Case{"1.0.0", "0.99.99", true},
                 Case{"0.4.0", "0.4.0", false}, Case{"0.3.9", "0.4.0", false}}) {
    auto r = is_newer(c.available, c.current);
    ASSERT_TRUE(r.ok()) << c.available;
    EXPECT_EQ(*r, c.newer) << c.available << " vs " << c.current;
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-beta", "1..3", "1.2.x", " 1.2.3"}) {
    auto r = is_newer(bad, "0.4.0");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(classified_invalid(r.error().text())) << r.error().text();
  }
}

TEST(UpdaterFormats, TheDocumentIsReadStrictly) {
  const std::string p(update_platform_key());
  const std::string entry = R"({")" + p + R"(":{"url":"https://h/p","signature":"c2ln"}})";
  auto good = parse_update_document(R"({"version":"0.5.0","notes":null,"platforms":)" + entry + "}", p);
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(good->url, "https://h/p");
  EXPECT_EQ(good->signature, "sig");
  EXPECT_EQ(good->notes, "");
  for (const std::string& bad : {
           std::string("not json"),
           std::string("[]"),
           R"({"version":"0.5.0","version":"0.6.0","platforms":)" + entry + "}",
           R"({"version":5,"platforms":)" + entry + "}",
           R"({"version":"0.5.0","notes":1,"platforms":)" + entry + "}",
           std::string(R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://h/p","signature":"c2ln"}}})"),
           R"({"version":"0.5.0","platforms":{")" + p + R"(":{"url":"http://h/p","signature":"c2ln"}}})",
           R"({"version":"0.5.0","platforms":{")" + p + R"(":{"url":"https://h/p"}}})",
           R"({"version":"0.5","platforms":)" + entry + "}",
       }) {
    auto r = parse_update_document(bad, p);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(classified_invalid(r.error().text())) << r.error().text();
  }
}

TEST_F(Updater, CheckFindsOnlyNewerVersions) {
  const std::string sig = sign(package(), "good");
  for (const char* version : {"0.4.0", "0.3.9"}) {
    offer(version, sig);
    EXPECT_EQ(call("plugin:updater|check", {{"timeout", 15000}}), (json{{"ok", true}, {"value", nullptr}})) << version;
  }
  offer("0.5.0", sig, "  Faster turnout.\n");
  json r = call("plugin:updater|check", {{"timeout", 15000}});
  ASSERT_TRUE(r["ok"]) << r;
  EXPECT_EQ(r["value"]["version"], "0.5.0");
  EXPECT_EQ(r["value"]["currentVersion"], "0.4.0");
  EXPECT_EQ(r["value"]["body"], "  Faster turnout.\n");
  EXPECT_EQ(r["value"]["date"], "2026-12-01T10:00:00Z");
  EXPECT_TRUE(r["value"]["rid"].is_number_unsigned());
  // One GET of the endpoint per check, nothing else.
  EXPECT_EQ(server_.seen(), std::vector<std::string>(3, kEndpointPath));
}

TEST_F(Updater, CheckFailuresReadAsOffline) {
  struct Case {
    const char* name;
    Reply reply;
    const char* expected;
  };
  const std::string doc_path = "/elsewhere.json";
  offer("0.5.0", sign(package(), "good"));
  const std::vector<Case> cases = {
      {"server error", answer(500, "{}"), "answered with HTTP status 500"},
      {"time-out", Reply{"", true}, "did not answer in time"},
      {"redirect to another host", answer(302, "", "Location: " + server_.base("localhost") + kEndpointPath + "\r\n"),
       "redirected to another host"},
      {"redirect to plain http", answer(302, "", "Location: http://127.0.0.1:1" + kEndpointPath + "\r\n"),
       "redirected to another host"},
  };
  for (const auto& c : cases) {
    server_.route(kEndpointPath, c.reply);
    json r = call("plugin:updater|check", {{"timeout", 700}});
    ASSERT_FALSE(r["ok"]) << c.name;
    const std::string message = r["error"];
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(message.find("Tovana could not reach the update service"), std::string::npos) << message;
    EXPECT_FALSE(classified_invalid(message)) << message;
  }
  // A redirect within the same host is followed.
  const std::string sig = sign(package(), "good");
  json doc = {{"version", "0.5.0"},
              {"platforms", {{update_platform_key(), {{"url", server_.base() + "/pkg"}, {"signature", b64(sig)}}}}}};
  server_.route(doc_path, answer(200, doc.dump()));
  server_.route(kEndpointPath, answer(302, "", "Location: " + doc_path + "\r\n"));
  json r = call("plugin:updater|check");
  ASSERT_TRUE(r["ok"]) << r;
  EXPECT_EQ(r["value"]["version"], "0.5.0");
  EXPECT_EQ(r["value"]["body"], "");
}

// A call's answer may reach the page before its thread has ended; every such thread is still
// handed over, so that the program's end (or a test's) can wait for it.
TEST_F(Updater, EveryThreadOfACallIsHandedOverToBeJoined) {
  thread_ends_.linger = std::chrono::milliseconds(300);
  const std::string pkg = package();
  offer("0.5.0", sign(pkg, "good"));
  server_.route("/pkg", answer(200, pkg));
  json found = call("plugin:updater|check");
  ASSERT_TRUE(found["ok"]) << found;
  ASSERT_EQ(call("plugin:updater|download", {{"rid", found["value"]["rid"]}}), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(join_threads(), 2u);
  EXPECT_EQ(thread_ends_.count.load(), 2);
}

TEST_F(Updater, UntrustedCertificateIsRefused) {
  platform::CurlUpdateFetcher system_trust;
  offer("0.5.0", sign(package(), "good"));
  auto r = system_trust.get(server_.base() + kEndpointPath, std::chrono::milliseconds(5000), 1 << 16, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(server_.seen().empty());  // no request is sent over a connection that is not trusted
}

TEST_F(Updater, DownloadReportsProgressAndInstallsBothPrograms) {
  for (bool known_length : {true, false}) {
    SCOPED_TRACE(known_length ? "with a length" : "without a length");
    writeAll(dir_.file("tovana-desktop"), "old desktop");
    writeAll(dir_.file("tovana-local-service"), "old service");
    ::chmod(dir_.file("tovana-desktop").c_str(), 0700);
    ::chmod(dir_.file("tovana-local-service").c_str(), 0750);
    delivered_.clear();
    const std::string pkg = package(150000);
    offer("0.5.0", sign(pkg, "good"));
    server_.route("/pkg", known_length ? answer(200, pkg) : chunked(pkg));
    json r = call("plugin:updater|check");
    ASSERT_TRUE(r["ok"]) << r;
    json done = call("plugin:updater|download_and_install",
                     {{"rid", r["value"]["rid"]}, {"onEvent", "__tovana_channel__:7"}, {"timeout", 120000}});
    ASSERT_EQ(done, (json{{"ok", true}, {"value", nullptr}}));

    auto items = channel_items();
    ASSERT_GE(items.size(), 4u);
    uint64_t sum = 0;
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]["index"], i);
    EXPECT_EQ(items.front()["message"]["event"], "Started");
    EXPECT_EQ(items.front()["message"]["data"]["contentLength"], known_length ? json(pkg.size()) : json(nullptr));
    for (size_t i = 1; i + 2 < items.size(); ++i) {
      EXPECT_EQ(items[i]["message"]["event"], "Progress");
      sum += items[i]["message"]["data"]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(sum, pkg.size());
    EXPECT_EQ(items[items.size() - 2]["message"], (json{{"event", "Finished"}}));
    EXPECT_EQ(items.back(), (json{{"index", items.size() - 1}, {"end", true}}));

    EXPECT_EQ(folder(dir_.path()),
              (std::map<std::string, std::string>{{"tovana-desktop", desktop_}, {"tovana-local-service", "new service"}}));
    // The new programs keep the old ones' modes.
    struct stat st{};
    ASSERT_EQ(::stat(dir_.file("tovana-desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(dir_.file("tovana-local-service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
}

TEST_F(Updater, BadSignaturesAreRefusedAndNothingChanges) {
  const std::string pkg = package();
  const std::string good = sign(pkg, "good");
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      out.push_back(s.substr(pos, nl - pos));
      pos = nl == std::string::npos ? s.size() : nl + 1;
    }
    return out;
  };
  auto l = lines(good);
  ASSERT_EQ(l.size(), 4u);
  std::string tampered_pkg = pkg;
  tampered_pkg[tampered_pkg.size() - 3] ^= 1;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"another key", pkg, sign(pkg, "other")},
      {"tampered trusted comment", pkg, l[0] + "\n" + l[1] + "\ntrusted comment: release 9.9.9\n" + l[3] + "\n"},
      {"tampered package", tampered_pkg, good},
      {"truncated signature", pkg, good.substr(0, good.size() / 2)},
      {"signature of nothing", pkg, ""},
  };
  const auto before = folder(dir_.path());
  for (const auto& c : cases) {
    offer("0.5.0", c.signature);
    server_.route("/pkg", answer(200, c.served));
    json r = call("plugin:updater|check");
    json done;
    if (r["ok"]) {
      done = call("plugin:updater|download_and_install", {{"rid", r["value"]["rid"]}});
    } else {
      done = r;  // an empty signature is refused with the document already
    }
    ASSERT_FALSE(done["ok"]) << c.name;
    const std::string message = done["error"];
    EXPECT_NE(message.find("signature"), std::string::npos) << c.name << ": " << message;
    EXPECT_TRUE(classified_invalid(message)) << message;
    EXPECT_EQ(folder(dir_.path()), before) << c.name;
  }
  // The same package with its true signature goes in.
  offer("0.5.0", good);
  server_.route("/pkg", answer(200, pkg));
  json r = call("plugin:updater|check");
  ASSERT_TRUE(r["ok"]);
  ASSERT_TRUE(call("plugin:updater|download_and_install", {{"rid", r["value"]["rid"]}})["ok"]);
  EXPECT_EQ(readAll(dir_.file("tovana-local-service")), "new service");
}

// The document is not signed: only the trusted comment ties a signed package to the release it
// is offered as. An old signed package offered under a new version is the rollback this stops.
TEST_F(Updater, TheTrustedCommentMustNameTheOfferedReleaseOfThisPlatform) {
  const std::string p(update_platform_key());
  struct Case {
    std::string offered;
    std::string comment;
    const char* expected;  // nullptr: installed
  };
  const std::vector<Case> cases = {
      {"9.9.9", "tovana-desktop 0.4.0 " + p, "for version 0.4.0, not the offered 9.9.9"},
      {"0.5.0", "tovana-desktop 0.5.1 " + p, "for version 0.5.1, not the offered 0.5.0"},
      {"0.5.0", "tovana-desktop 0.5.0 windows-x86_64", "for another platform"},
      {"0.5.0", "tovana-desktop 0.5.0 " + p + "x", "for another platform"},
      {"0.5.0", "release 0.5.0", "does not name a Tovana Desktop release"},
      {"0.5.0", "tovana-desktop 0.5.0", "does not name a Tovana Desktop release"},
      {"0.5.0", "tovana-desktop 0.5.0 " + p + " extra", "does not name a Tovana Desktop release"},
      {"0.5.0", "tovana-desktop  0.5.0 " + p, "does not name a Tovana Desktop release"},
      {"0.5.0", "tovana-desktop v0.5.0 " + p, "does not name a Tovana Desktop release"},
      {"0.5.0", "tovana-service 0.5.0 " + p, "does not name a Tovana Desktop release"},
      {"0.5.0", "tovana-desktop 0.5.0 " + p, nullptr},
  };
  const std::string pkg = package();
  server_.route("/pkg", answer(200, pkg));
  const auto before = folder(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    offer(c.offered, sign(pkg, "good", c.comment));
    json r = call("plugin:updater|check");
    ASSERT_TRUE(r["ok"]) << r;
    json done = call("plugin:updater|download_and_install", {{"rid", r["value"]["rid"]}});
    if (c.expected == nullptr) {
      ASSERT_EQ(done, (json{{"ok", true}, {"value", nullptr}}));
      EXPECT_EQ(readAll(dir_.file("tovana-local-service")), "new service");
      continue;
    }
    ASSERT_FALSE(done["ok"]);
    const std::string message = done["error"];
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_TRUE(classified_invalid(message)) << message;
    EXPECT_EQ(folder(dir_.path()), before);
  }
  // The running version itself is never newer than itself, whatever the document says.
  auto same = check_package_comment("tovana-desktop 0.4.0 " + p, "0.4.0", p, "0.4.0");
  ASSERT_FALSE(same.ok());
  EXPECT_NE(same.error().text().find("not newer than 0.4.0"), std::string::npos) << same.error().text();
}

TEST_F(Updater, ThePendingUpdateIsAResourceOfThePages) {
  const std::string pkg = package();
  offer("0.5.0", sign(pkg, "good"));
  server_.route("/pkg", answer(200, pkg));
  const json first = call("plugin:updater|check")["value"]["rid"];
  const json second = call("plugin:updater|check")["value"]["rid"];
  ASSERT_NE(first, second);
  // The second check released the first update.
  EXPECT_FALSE(call("plugin:resources|close", {{"rid", first}})["ok"]);
  EXPECT_NE(call("plugin:updater|download", {{"rid", first}})["error"].get<std::string>().find("No update is pending"),
            std::string::npos);
  // Install needs a downloaded package; download alone changes nothing on disk.
  EXPECT_FALSE(call("plugin:updater|install", {{"rid", second}})["ok"]);
  ASSERT_TRUE(call("plugin:updater|download", {{"rid", second}})["ok"]);
  EXPECT_EQ(readAll(dir_.file("tovana-desktop")), "old desktop");
  ASSERT_TRUE(call("plugin:updater|install", {{"rid", second}})["ok"]);
  EXPECT_EQ(readAll(dir_.file("tovana-desktop")), desktop_);
  // Closed by the pages: gone.
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", second}})["ok"]);
  EXPECT_FALSE(call("plugin:updater|install", {{"rid", second}})["ok"]);
}

// A page that checks and installs twice without waiting: the second install is refused while the
// first runs, whichever update it is for, and the folder is never touched by both.
TEST_F(Updater, OneInstallRunsAtATime) {
  const std::string pkg = package();
  offer("0.5.0", sign(pkg, "good"));
  server_.route("/pkg", Reply{"", true});
  json first = call("plugin:updater|check");
  ASSERT_TRUE(first["ok"]) << first;
  Answer running = start("plugin:updater|download_and_install", {{"rid", first["value"]["rid"]}});
  json second = call("plugin:updater|check");
  ASSERT_TRUE(second["ok"]) << second;
  for (const char* cmd : {"plugin:updater|download_and_install", "plugin:updater|download"}) {
    json refused = call(cmd, {{"rid", second["value"]["rid"]}});
    ASSERT_FALSE(refused["ok"]) << cmd;
    const std::string message = refused["error"];
    EXPECT_NE(message.find("already downloading or installing an update"), std::string::npos) << message;
    EXPECT_FALSE(classified_invalid(message)) << message;
  }
  const auto before = folder(dir_.path());
  server_.release_stalls();
  EXPECT_FALSE(wait(running)["ok"]);
  EXPECT_EQ(folder(dir_.path()), before);
  // Once the first has ended, an install goes in.
  server_.route("/pkg", answer(200, pkg));
  json third = call("plugin:updater|check");
  ASSERT_TRUE(third["ok"]) << third;
  ASSERT_EQ(call("plugin:updater|download_and_install", {{"rid", third["value"]["rid"]}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(readAll(dir_.file("tovana-desktop")), desktop_);
}

// After a rollback the pages are told once which release could not start, and that release is not
// offered again; a newer one is, and once it has started the record goes.
TEST_F(Updater, AReleaseUndoneHereIsToldOnceAndNotOfferedAgain) {
  EXPECT_EQ(call("plugin:updater|rollback_notice"), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(platform::record_rollback(dir_.path(), "0.5.0").ok());
  EXPECT_EQ(call("plugin:updater|rollback_notice"),
            (json{{"ok", true}, {"value", {{"version", "0.5.0"}, {"currentVersion", "0.4.0"}}}}));
  EXPECT_EQ(call("plugin:updater|rollback_notice"), (json{{"ok", true}, {"value", nullptr}}));

  const std::string pkg = package();
  server_.route("/pkg", answer(200, pkg));
  offer("0.5.0", sign(pkg, "good"));
  EXPECT_EQ(call("plugin:updater|check"), (json{{"ok", true}, {"value", nullptr}}));
  offer("0.5.1", sign(pkg, "good", package_trusted_comment("0.5.1", update_platform_key())));
  json r = call("plugin:updater|check");
  ASSERT_TRUE(r["ok"]) << r;
  EXPECT_EQ(r["value"]["version"], "0.5.1");
  ASSERT_TRUE(call("plugin:updater|download_and_install", {{"rid", r["value"]["rid"]}})["ok"]);
  EXPECT_FALSE(platform::read_rollback(dir_.path()).has_value());
  EXPECT_FALSE(fs::exists(dir_.file(platform::kUpdateRollback)));
}

TEST(UpdaterInstall, AFailedReplacementPutsTheOldProgramsBack) {
  TempDir dir;
  writeAll(dir.file("tovana-desktop"), "old desktop");
  // The service's place is taken by a folder that holds something: it cannot be replaced.
  fs::create_directories(dir.file("tovana-local-service") + "/inside");
  Status s = platform::replace_programs(dir.path(), {{"tovana-desktop", "new desktop"}, {"tovana-local-service", "x"}});
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(classified_invalid(s.error().text())) << s.error().text();
  EXPECT_EQ(readAll(dir.file("tovana-desktop")), "old desktop");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tovana-desktop", "tovana-local-service"}));
}

// Runs `work` in a child process that ends abruptly (no clean-up of any kind) when `reached` is
// told `stop`; true when it ended there.
bool stopped_at(const std::string& stop,
                const std::function<void(const std::function<void(std::string_view)>&)>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work([&](std::string_view step) {
      if (step == stop) ::_exit(0);
    });
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An install cut off after each of its steps, then the next start: the two programs are always
// a pair of one release, and once that start has its answer (the new service ready, or not able
// to start) nothing else is left in the folder.
TEST(UpdaterInstall, EveryInterruptedStepEndsInAMatchingPair) {
  using Folder = std::map<std::string, std::string>;
  const Folder old_pair = {{"tovana-desktop", "old desktop"}, {"tovana-local-service", "old service"}};
  const Folder new_pair = {{"tovana-desktop", "new desktop"}, {"tovana-local-service", "new service"}};
  const std::vector<PackageEntry> entries = {{"tovana-desktop", "new desktop"},
                                             {"tovana-local-service", "new service"}};
  struct Case {
    const char* step;
    bool installed;  // the next start runs the new pair (and has the previous one kept)
  };
  for (const auto& c : {Case{"written", false}, Case{"kept", false}, Case{"journal", true},
                        Case{"renamed tovana-desktop", true}, Case{"renamed tovana-local-service", true},
                        Case{"installed", true}}) {
    for (const bool service_starts : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, the new service {}", c.step, service_starts ? "starts" : "fails"));
      TempDir dir;
      for (const auto& [name, bytes] : old_pair) writeAll(dir.file(name), bytes);
      ::chmod(dir.file("tovana-desktop").c_str(), 0710);
      ::chmod(dir.file("tovana-local-service").c_str(), 0750);
      ASSERT_TRUE(stopped_at(c.step, [&](const auto& reached) {
        (void)platform::replace_programs(dir.path(), entries, reached);
      }));
      auto pair = [&] {
        Folder f;
        for (const auto& [name, bytes] : old_pair) f[name] = readAll(dir.file(name));
        return f;
      };

      auto start = platform::recover_programs(dir.path());
      ASSERT_TRUE(start.ok()) << start.error().text();
      EXPECT_EQ(start->trial, c.installed);
      EXPECT_EQ(pair(), c.installed ? new_pair : old_pair);
      if (start->trial) {
        // A start cut off before its service answered is a first start again.
        auto again = platform::recover_programs(dir.path());
        ASSERT_TRUE(again.ok() && again->trial);
        Status s = service_starts ? platform::confirm_programs(dir.path())
                                  : platform::restore_previous_programs(dir.path());
        ASSERT_TRUE(s.ok()) << s.error().text();
        EXPECT_EQ(folder(dir.path()), service_starts ? new_pair : old_pair);
      } else {
        EXPECT_EQ(folder(dir.path()), old_pair);
      }
      struct stat st{};
      ASSERT_EQ(::stat(dir.file("tovana-desktop").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0710u);
      ASSERT_EQ(::stat(dir.file("tovana-local-service").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      auto next = platform::recover_programs(dir.path());
      ASSERT_TRUE(next.ok());
      EXPECT_FALSE(next->trial);
    }
  }
}

// Putting the previous pair back, cut off after each of its steps: the next start finishes it.
TEST(UpdaterInstall, AnInterruptedRestoreIsFinishedByTheNextStart) {
  const std::map<std::string, std::string> old_pair = {{"tovana-desktop", "old desktop"},
                                                       {"tovana-local-service", "old service"}};
  for (const char* step : {"journal", "restored tovana-desktop", "restored tovana-local-service"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    for (const auto& [name, bytes] : old_pair) writeAll(dir.file(name), bytes);
    ASSERT_TRUE(platform::replace_programs(dir.path(), {{"tovana-desktop", "new desktop"},
                                                        {"tovana-local-service", "new service"}})
                    .ok());
    ASSERT_TRUE(stopped_at(step, [&](const auto& reached) {
      (void)platform::restore_previous_programs(dir.path(), reached);
    }));
    auto start = platform::recover_programs(dir.path());
    ASSERT_TRUE(start.ok()) << start.error().text();
    EXPECT_FALSE(start->trial);
    EXPECT_EQ(folder(dir.path()), old_pair);
  }
}

TEST(UpdaterInstall, AnUnconfirmedInstallHoldsOffTheNextOne) {
  TempDir dir;
  writeAll(dir.file("tovana-desktop"), "old desktop");
  writeAll(dir.file("tovana-local-service"), "old service");
  const std::vector<PackageEntry> entries = {{"tovana-desktop", "new desktop"},
                                             {"tovana-local-service", "new service"}};
  ASSERT_TRUE(platform::replace_programs(dir.path(), entries).ok());
  // A second install would replace the kept pair, the last one known to start.
  Status s = platform::replace_programs(dir.path(), {{"tovana-desktop", "newer"}, {"tovana-local-service", "newer"}});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("restart Tovana first"), std::string::npos) << s.error().text();
  EXPECT_EQ(readAll(dir.file("tovana-desktop")), "new desktop");
  ASSERT_TRUE(platform::restore_previous_programs(dir.path()).ok());
  EXPECT_EQ(readAll(dir.file("tovana-desktop")), "old desktop");
}

TEST(UpdaterFormats, PackagesHoldExactlyTheTwoPrograms) {
  const std::string good = write_update_package({{"tovana-desktop", "a"}, {"tovana-local-service", "b"}});
  auto r = read_update_package(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[1].name, "tovana-local-service");
  EXPECT_EQ((*r)[1].bytes, "b");
  for (const std::string& bad : {
           write_update_package({{"tovana-desktop", "a"}}),
           write_update_package({{"tovana-desktop", "a"}, {"tovana-desktop", "b"}}),
           write_update_package({{"tovana-desktop", "a"}, {"../tovana-local-service", "b"}}),
           write_update_package({{"tovana-desktop", "a"}, {"tovana-local-service", ""}}),
           good + "x",
           good.substr(0, good.size() - 1),
       }) {
    EXPECT_FALSE(read_update_package(bad).ok());
  }
}

// An install in a folder holds off every other one until it ends, also one of another program
// started from the same folder, and a start meanwhile leaves its files alone.
TEST(UpdaterInstall, AnotherInstallInTheFolderWaitsForTheFirst) {
  TempDir dir;
  writeAll(dir.file("tovana-desktop"), "old desktop");
  writeAll(dir.file("tovana-local-service"), "old service");
  std::mutex mu;
  std::condition_variable cv;
  bool kept = false, go_on = false;
  Status first;
  std::thread installer([&] {
    first = platform::replace_programs(dir.path(), {{"tovana-desktop", "new desktop"}, {"tovana-local-service", "new service"}},
                                       [&](std::string_view step) {
                                         if (step != "kept") return;
                                         std::unique_lock<std::mutex> l(mu);
                                         kept = true;
                                         cv.notify_all();
                                         cv.wait(l, [&] { return go_on; });
                                       });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return kept; }));
  }
  const auto during = folder(dir.path());
  Status second = platform::replace_programs(dir.path(), {{"tovana-desktop", "other"}, {"tovana-local-service", "other"}});
  auto start = platform::recover_programs(dir.path());
  EXPECT_EQ(folder(dir.path()), during);
  {
    std::lock_guard<std::mutex> l(mu);
    go_on = true;
  }
  cv.notify_all();
  installer.join();
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("another update is being installed"), std::string::npos) << second.error().text();
  ASSERT_TRUE(start.ok()) << start.error().text();
  EXPECT_FALSE(start->trial);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(folder(dir.path()), (std::map<std::string, std::string>{{"tovana-desktop", "new desktop"},
                                                                     {"tovana-local-service", "new service"},
                                                                     {".tovana-desktop.previous", "old desktop"},
                                                                     {".tovana-local-service.previous", "old service"},
                                                                     {".tovana-update.journal", "installed\n"},
                                                                     {".tovana-update.journal.restoring", "restoring\n"}}));
}

// A start that finds another program holding the folder while an update there is half-done waits
// for it, then finishes the update; one that cannot have the folder in time changes nothing and
// fails, so that the new desktop program is never run beside the old service.
TEST(UpdaterInstall, AStartWaitsForTheFolderBeforeFinishingAnUpdate) {
  const std::vector<PackageEntry> entries = {{"tovana-desktop", "new desktop"},
                                             {"tovana-local-service", "new service"}};
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "the holder lets go" : "the holder keeps it");
    TempDir dir;
    writeAll(dir.file("tovana-desktop"), "old desktop");
    writeAll(dir.file("tovana-local-service"), "old service");
    ASSERT_TRUE(stopped_at("renamed tovana-desktop", [&](const auto& reached) {
      (void)platform::replace_programs(dir.path(), entries, reached);
    }));
    const auto half = folder(dir.path());
    ASSERT_EQ(half.at("tovana-desktop"), "new desktop");
    ASSERT_EQ(half.at("tovana-local-service"), "old service");
    const int holder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    std::thread letting_go;
    if (lets_go) {
      // Held a moment into the start's wait, then let go (the outcome is the same if it goes sooner).
      letting_go = std::thread([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(holder);
      });
    }
    auto start = platform::recover_programs(dir.path(), lets_go ? std::chrono::milliseconds(60000)
                                                                : std::chrono::milliseconds(200));
    if (lets_go) {
      letting_go.join();
      ASSERT_TRUE(start.ok()) << start.error().text();
      EXPECT_TRUE(start->trial);
      EXPECT_EQ(readAll(dir.file("tovana-local-service")), "new service");
      EXPECT_EQ(readAll(dir.file(platform::kUpdateJournal)), "installed\n");
    } else {
      ::close(holder);
      ASSERT_FALSE(start.ok());
      EXPECT_NE(start.error().text().find("another program holds the program folder"), std::string::npos)
          << start.error().text();
      EXPECT_EQ(folder(dir.path()), half);
    }
  }
}

// Runs `work` in a child process and gives back its text; "ended by a signal" when it did not end
// of itself (an alarm ends one that blocks).
std::string in_child(const std::function<std::string()>& work) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(60);
    const std::string text = work();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? "ended by a signal" : text;
}

// Runs `work` in a child process whose files live on a small file system of their own (a tmpfs in
// a private mount namespace), or, where no file system can be mounted, under a file size limit of
// 0 (every write fails as on a full disk). `work` gets the folder and a call that fills the disk;
// its text result comes back.
std::string on_small_disk(const std::function<std::string(const fs::path&, const std::function<void()>&)>& work) {
  TempDir root;
  return in_child([&] {
    bool mounted = ::unshare(CLONE_NEWNS) == 0;
    if (!mounted && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      const std::string uid = fmt::format("0 {} 1", ::getuid()), gid = fmt::format("0 {} 1", ::getgid());
      writeAll("/proc/self/setgroups", "deny");
      writeAll("/proc/self/uid_map", uid);
      writeAll("/proc/self/gid_map", gid);
      mounted = true;
    }
    mounted = mounted && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=512k,mode=0700") == 0;
    const fs::path bin = root.path() + "/bin";
    fs::create_directories(bin);
    auto fill = [&] {
      if (!mounted) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        return;
      }
      const int fd = ::open((root.path() + "/fill").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    };
    return std::string(mounted ? "tmpfs " : "fsize ") + work(bin, fill);
  });
}

// A disk that fills up at any step of an install: a reported failure leaves the previous pair in
// place and nothing beside it; a reported success leaves the new pair with the previous one kept.
// Either way a start on the still full disk ends in a matching pair, and an unconfirmed one can
// still be rolled back.
TEST(UpdaterInstall, AFullDiskAtAnyStepLeavesTheReportedPair) {
  using Folder = std::map<std::string, std::string>;
  const Folder old_pair = {{"tovana-desktop", "old desktop"}, {"tovana-local-service", "old service"}};
  const Folder installed = {{"tovana-desktop", "new desktop"},
                            {"tovana-local-service", "new service"},
                            {".tovana-desktop.previous", "old desktop"},
                            {".tovana-local-service.previous", "old service"},
                            {".tovana-update.journal", "installed\n"},
                            // the rollback's journal, ready to be moved into place
                            {".tovana-update.journal.restoring", "restoring\n"}};
  for (const char* step : {"written", "kept", "journal", "renamed tovana-desktop"}) {
    SCOPED_TRACE(step);
    const std::string text = on_small_disk([&](const fs::path& dir, const std::function<void()>& fill) {
      for (const auto& [name, bytes] : old_pair) writeAll((dir / name).string(), bytes);
      Status s = platform::replace_programs(
          dir, {{"tovana-desktop", "new desktop"}, {"tovana-local-service", "new service"}},
          [&](std::string_view at) {
            if (at == step) fill();
          });
      json out = {{"ok", s.ok()}, {"error", s.ok() ? "" : s.error().text()}, {"after", folder(dir)}};
      auto start = platform::recover_programs(dir);
      out["start"] = start.ok() ? json(start->trial ? "trial" : "plain") : json(start.error().text());
      if (start.ok() && start->trial) {
        Status back = platform::restore_previous_programs(dir);
        out["rollback"] = back.ok() ? "" : back.error().text();
      }
      out["end"] = folder(dir);
      return out.dump();
    });
    ASSERT_GT(text.size(), 6u) << text;
    std::cout << "[ disk ] " << step << ": " << text.substr(0, 5) << "\n";
    const json out = json::parse(text.substr(6));
    const Folder after = out["after"].get<Folder>();
    if (out["ok"]) {
      EXPECT_EQ(after, installed);
      EXPECT_EQ(out["start"], "trial");
      EXPECT_EQ(out["rollback"], "");
    } else {
      EXPECT_EQ(after, old_pair) << out["error"];
      EXPECT_EQ(out["start"], "plain");
    }
    EXPECT_EQ(out["end"].get<Folder>(), old_pair);
  }
  // A pair installed by a build that wrote no spare journal, rolled back on a full disk: the
  // journal cannot say "restoring", and the renames are made all the same.
  const std::string text = on_small_disk([&](const fs::path& dir, const std::function<void()>& fill) {
    for (const auto& [name, bytes] : old_pair) writeAll((dir / name).string(), bytes);
    Status s = platform::replace_programs(dir, {{"tovana-desktop", "new desktop"}, {"tovana-local-service", "new service"}});
    fs::remove(dir / ".tovana-update.journal.restoring");
    fill();
    Status back = platform::restore_previous_programs(dir);
    return json{{"installed", s.ok()}, {"rollback", back.ok() ? "" : back.error().text()}, {"end", folder(dir)}}.dump();
  });
  ASSERT_GT(text.size(), 6u) << text;
  const json out = json::parse(text.substr(6));
  EXPECT_TRUE(out["installed"]);
  EXPECT_EQ(out["rollback"], "");
  EXPECT_EQ(out["end"].get<Folder>(), old_pair);
}

// A journal that is not one of its words in a small regular file: a start neither hangs nor gives
// up. With the previous pair in place the journal goes aside and installs work again; with a new
// pair whose predecessor is kept, that pair is on trial; with a pair half-replaced nothing is
// touched.
TEST(UpdaterInstall, AJournalThatIsNotASmallRegularFileIsSetAside) {
  const std::vector<PackageEntry> entries = {{"tovana-desktop", "new desktop"}, {"tovana-local-service", "new service"}};
  TempDir elsewhere;
  writeAll(elsewhere.file("valid"), "installed\n");
  struct Case {
    const char* name;
    std::function<void(const std::string& journal)> plant;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& j) { ASSERT_EQ(::mkfifo(j.c_str(), 0600), 0); }},
      {"empty", [](const std::string& j) { writeAll(j, ""); }},
      {"garbage", [](const std::string& j) { writeAll(j, "\x7f" "ELF\x01\x02"); }},
      {"large", [](const std::string& j) { writeAll(j, "replacing\n" + std::string(1 << 20, ' ')); }},
      {"directory", [](const std::string& j) { fs::create_directories(j + "/inside"); }},
      {"link to a valid journal", [&](const std::string& j) { fs::create_symlink(elsewhere.file("valid"), j); }},
      {"dangling link", [](const std::string& j) { fs::create_symlink("/nonexistent/journal", j); }},
  };
  // The start runs in a child that an alarm ends if it blocks.
  auto start_in_child = [](const fs::path& dir) {
    return in_child([&] {
      auto r = platform::recover_programs(dir);
      return !r.ok() ? "failed: " + r.error().text()
                     : fmt::format("{}{}", r->trial ? "trial" : "plain", r->journal_set_aside ? ", set aside" : "");
    });
  };
  auto names = [](const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeAll(dir.file("tovana-desktop"), "old desktop");
    writeAll(dir.file("tovana-local-service"), "old service");
    c.plant(dir.file(platform::kUpdateJournal));
    const std::string started = start_in_child(dir.path());
    EXPECT_EQ(started, "plain, set aside");
    if (started != "plain, set aside") continue;  // an install here could block on what stands there
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"tovana-desktop", "tovana-local-service",
                                                         ".tovana-update.journal.unreadable"}));
    EXPECT_EQ(readAll(elsewhere.file("valid")), "installed\n");
    Status s = platform::replace_programs(dir.path(), entries);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(readAll(dir.file("tovana-local-service")), "new service");
  }

  // A new pair with the previous one kept: on trial, and the rollback still works.
  TempDir renamed;
  writeAll(renamed.file("tovana-desktop"), "old desktop");
  writeAll(renamed.file("tovana-local-service"), "old service");
  ASSERT_TRUE(platform::replace_programs(renamed.path(), entries).ok());
  writeAll(renamed.file(platform::kUpdateJournal), "garbage");
  EXPECT_EQ(start_in_child(renamed.path()), "trial, set aside");
  ASSERT_TRUE(platform::restore_previous_programs(renamed.path()).ok());
  EXPECT_EQ(readAll(renamed.file("tovana-desktop")), "old desktop");
  EXPECT_EQ(readAll(renamed.file("tovana-local-service")), "old service");

  // Half-replaced: which way to finish is unknown, so nothing moves.
  TempDir half;
  writeAll(half.file("tovana-desktop"), "old desktop");
  writeAll(half.file("tovana-local-service"), "old service");
  ASSERT_TRUE(stopped_at("renamed tovana-desktop", [&](const auto& reached) {
    (void)platform::replace_programs(half.path(), entries, reached);
  }));
  writeAll(half.file(platform::kUpdateJournal), "garbage");
  const auto before = folder(half.path());
  EXPECT_NE(start_in_child(half.path()).find("failed: "), std::string::npos);
  EXPECT_EQ(folder(half.path()), before);
}

// The program's keeper of the updater's threads: when it goes, every thread it took has ended.
TEST(ThreadKeeper, JoinsEveryThreadItHoldsWhenItGoes) {
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<int> ended{0};
  {
    ThreadKeeper keeper;
    for (int i = 0; i < 4; ++i) {
      keeper.adopt(std::thread([started, &ended] {
        started.wait();
        ++ended;
      }));
    }
    go.set_value();
  }
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
