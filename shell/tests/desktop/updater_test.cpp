// The updater against a real HTTPS server on 127.0.0.1 (its certificate from a throwaway
// authority made here, trusted only by the tests' fetcher), with packages signed by minisign under
// key pairs made here, installed into a temporary folder that stands for the executable's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <map>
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
  bool stall = false;  // send nothing and keep the connection open until the server stops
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
          cv_.wait(l, [this] { return stopping_; });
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
    deps.fetcher = std::make_shared<TrustingFetcher>(material().ca);
    deps.endpoint = server_.base() + kEndpointPath;
    deps.public_key_base64 = material().pubkey_b64;
    deps.current_version = "0.4.0";
    deps.platform = std::string(update_platform_key());
    // Each install is followed by a good first start, which lets the next one in.
    deps.install = [this](const std::vector<PackageEntry>& e) -> Status {
      TOVANA_TRY(platform::replace_programs(dir_.path(), e));
      return platform::confirm_programs(dir_.path());
    };
    deps.post = [this](std::function<void()> task) {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.push_back(std::move(task));
      cv_.notify_all();
    };
    deps.evaluate = [this](const std::string& script) { delivered_.push_back(script); };
    register_updater_commands(*bridge_, std::move(deps));
  }

  // One call through the bridge, running the posted main-thread tasks until it is answered.
  json call(const std::string& cmd, const json& args = json::object()) {
    std::optional<std::string> reply;
    bridge_->handle(json{{"nonce", "n0nce"}, {"cmd", cmd}, {"args", args}}.dump(), true,
                    [&](std::string a) { reply = std::move(a); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reply) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> l(mu_);
        if (!cv_.wait_until(l, limit, [this] { return !tasks_.empty(); })) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    if (!reply) return {{"ok", false}, {"error", "no answer"}};
    // Tasks posted before the answer (progress) have run; none may come after it.
    return json::parse(*reply);
  }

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

}  // namespace
