#include "api/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "api/answers.h"
#include "common/log.h"
#include "common/os.h"
#include "common/secure_bytes.h"

namespace tovana::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
// A connection's read buffer carries request bodies (uploads of voters' data): wiped when freed.
using ConnBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

namespace {

// An answer this large has freed memory worth handing back once it is sent.
constexpr size_t kLargeAnswer = size_t{1} << 20;

// Runs one asynchronous operation on the connection's own context until it completes; the
// stream's expiry bounds it.
template <typename Start>
beast::error_code runOp(net::io_context& ioc, Start&& start, size_t* bytes = nullptr) {
  beast::error_code result = net::error::would_block;
  start([&](beast::error_code ec, size_t n) {
    result = ec;
    if (bytes != nullptr) *bytes = n;
  });
  ioc.restart();
  ioc.run();
  return result;
}

bool loopback(const net::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace

bool isLoopbackAddress(std::string_view ip) {
  beast::error_code ec;
  auto a = net::ip::make_address(std::string(ip), ec);
  return !ec && loopback(a);
}

struct HttpServer::Impl {
  Handler handler;
  ServerSettings settings;
  net::io_context acceptIoc;
  tcp::acceptor acceptor{acceptIoc};
  tcp::endpoint bound;

  struct Conn {
    net::io_context ioc;
    beast::tcp_stream stream{ioc};
    Context ctx = Context::background().withCancel();
    bool idle = false;
    SteadyClock::time_point idleSince = SteadyClock::now();
    SteadyClock::time_point acceptedAt = SteadyClock::now();
    SteadyClock::time_point headDeadline;  // for the first request head, from acceptance
    std::atomic<bool> authorized{false};   // some request on it presented the token
    std::atomic<bool> killed{false};  // closed by a shutdown past its deadline: write nothing more
    std::thread thread;
  };

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  std::list<std::shared_ptr<Conn>> active;
  std::list<std::shared_ptr<Conn>> finished;  // threads still to be joined

  void closeConn(const std::shared_ptr<Conn>& c) {
    c->killed = true;
    // A weak reference: the connection owns the context this waits in, and a handler that never
    // runs (the connection's thread no longer runs its context) must not keep it alive for ever.
    net::post(c->ioc, [w = std::weak_ptr<Conn>(c)] {
      auto conn = w.lock();
      if (!conn) return;
      beast::error_code ec;
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      conn->stream.socket().close(ec);
    });
  }

  void reapFinished() {
    std::list<std::shared_ptr<Conn>> done;
    {
      std::lock_guard<std::mutex> g(mu);
      done.swap(finished);
    }
    for (auto& c : done) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  net::steady_timer retryTimer{acceptIoc};

  // Accepting again a moment later, after running out of descriptors, memory or threads.
  void retryAcceptLater(std::string_view why) {
    logError("local service accepts no connection for a moment", {{"error", std::string(why)}});
    retryTimer.expires_after(settings.acceptRetryDelay);
    retryTimer.async_wait([this](beast::error_code ec) {
      if (!ec) startAccept();
    });
  }

  // Makes room for the newcomer; false when nothing can be closed for it. Connections that never
  // presented the token go first, oldest first (a desk's new connection presents it at once, so
  // it is never the oldest for long), and fill at most the room not kept for token holders. A
  // token holder's connection, the one idle the longest, goes only when no other is left. Also
  // gives the newcomer its first head's deadline: a short one while tokenless ones crowd in.
  bool makeRoomLocked(Conn& newcomer) {
    const size_t cap = std::max<size_t>(settings.maxConnections, 1);
    const size_t room = cap - std::min(settings.reservedForAuthorized, cap - 1);
    size_t open = 0;
    size_t unauthorized = 0;
    std::shared_ptr<Conn> oldestUnauthorized;
    std::shared_ptr<Conn> longestIdle;
    for (auto& c : active) {
      if (c->killed) continue;
      open++;
      if (!c->authorized) {
        unauthorized++;
        if (!oldestUnauthorized) oldestUnauthorized = c;  // `active` is in order of acceptance
      } else if (c->idle && (!longestIdle || c->idleSince < longestIdle->idleSince)) {
        longestIdle = c;
      }
    }
    const bool pressed = 2 * unauthorized >= room;
    newcomer.headDeadline =
        newcomer.acceptedAt +
        (pressed ? std::min(settings.pressuredHeaderTimeout, settings.readHeaderTimeout) : settings.readHeaderTimeout);
    if (open < cap && unauthorized < room) return true;
    auto victim = oldestUnauthorized ? oldestUnauthorized : longestIdle;
    if (!victim) return false;
    closeConn(victim);
    return true;
  }

  void startAccept() {
    std::shared_ptr<Conn> c;
    try {
      c = std::make_shared<Conn>();  // its own I/O context: descriptors that may run out
    } catch (const std::exception& e) {
      return retryAcceptLater(describeException(e));
    }
    acceptor.async_accept(c->stream.socket(), [this, c](beast::error_code ec) {
      if (ec) {
        if (ec == net::error::operation_aborted) return;
        {
          std::lock_guard<std::mutex> g(mu);
          if (shuttingDown || !acceptor.is_open()) return;
        }
        // Out of descriptors or buffers: pending clients wait in the backlog until some are free.
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
            ec.value() == ENFILE) {
          return retryAcceptLater(ec.message());
        }
      } else {
        reapFinished();
        std::lock_guard<std::mutex> g(mu);
        beast::error_code ignored;
        if (shuttingDown) {
          c->stream.socket().close(ignored);
          return;
        }
        c->acceptedAt = SteadyClock::now();
        if (!makeRoomLocked(*c)) {
          c->stream.socket().close(ignored);
        } else {
          active.push_back(c);
          try {
            c->thread = std::thread([this, c] { serveConn(c); });
          } catch (const std::exception& e) {
            active.pop_back();
            c->stream.socket().close(ignored);
            return retryAcceptLater(describeException(e));
          }
        }
      }
      startAccept();
    });
  }

  void serveConn(const std::shared_ptr<Conn>& c);
  bool serveOne(Conn& c, ConnBuffer& buf, bool first);
};

namespace {

// The connection as the source of one request's body.
class ConnBody : public BodySource {
 public:
  ConnBody(net::io_context& ioc, beast::tcp_stream& stream, ConnBuffer& buf,
           http::request_parser<http::buffer_body>& parser, SteadyClock::time_point readDeadline, bool expectContinue)
      : ioc_(ioc), stream_(stream), buf_(buf), parser_(parser), deadline_(readDeadline), expect_(expectContinue) {}

  Result<size_t> read(char* out, size_t n) override {
    if (broken_) return Error("request body could not be read");
    while (!parser_.is_done()) {
      if (expect_ && !continued_) {
        // The client waits for our go-ahead before it sends the body.
        continued_ = true;
        http::response<http::empty_body> cont{http::status::continue_, 11};
        stream_.expires_after(std::chrono::seconds(5));
        auto ec = runOp(ioc_, [&](auto cb) { http::async_write(stream_, cont, cb); });
        if (ec) {
          broken_ = true;
          return Error("request body could not be read");
        }
      }
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      stream_.expires_at(deadline_);
      auto ec = runOp(ioc_, [&](auto cb) { http::async_read(stream_, buf_, parser_, cb); });
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - parser_.get().body().size;
      if (ec) {
        broken_ = true;
        return Error("request body could not be read: " + ec.message());
      }
      if (got > 0) return got;
    }
    return size_t{0};
  }

  bool broken() const { return broken_; }
  bool continued() const { return continued_; }

 private:
  net::io_context& ioc_;
  beast::tcp_stream& stream_;
  ConnBuffer& buf_;
  http::request_parser<http::buffer_body>& parser_;
  SteadyClock::time_point deadline_;
  bool expect_;
  bool continued_ = false;
  bool broken_ = false;
};

void writePlainError(net::io_context& ioc, beast::tcp_stream& stream, http::status status, std::string text,
                     std::chrono::milliseconds timeout) {
  http::response<http::string_body> r{status, 11};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set(http::field::connection, "close");
  r.body() = std::move(text);
  r.prepare_payload();
  stream.expires_after(timeout);
  (void)runOp(ioc, [&](auto cb) { http::async_write(stream, r, cb); });
}

}  // namespace

void HttpServer::Impl::serveConn(const std::shared_ptr<Conn>& c) {
  {
    beast::error_code ec;
    c->stream.socket().set_option(tcp::no_delay(true), ec);
  }
  // A failure outside the handler (answer headers the HTTP layer refuses, memory running out)
  // ends this connection only, never the service.
  try {
    ConnBuffer buf;
    bool first = true;
    while (serveOne(*c, buf, first)) first = false;
  } catch (const std::exception& e) {
    logError("serve connection", {{"error", describeException(e)}});
  } catch (...) {
    logError("serve connection", {{"error", "unexpected exception"}});
  }
  beast::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c->stream.socket().close(ec);
  std::lock_guard<std::mutex> g(mu);
  active.remove(c);
  finished.push_back(c);
  cv.notify_all();
}

// Serves one request; false when the connection is to be closed.
bool HttpServer::Impl::serveOne(Conn& c, ConnBuffer& buf, bool first) {
  beast::error_code ec;
  // Until a request's first bytes arrive the connection counts as idle: shutdown closes it.
  if (buf.size() == 0) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (shuttingDown) return false;
      c.idle = true;
      c.idleSince = SteadyClock::now();
    }
    // The first head's deadline is fixed at acceptance: bytes dripping in never extend it.
    c.stream.expires_at(first ? c.headDeadline : SteadyClock::now() + settings.idleTimeout);
    size_t n = 0;
    ec = runOp(
        c.ioc, [&](auto cb) { c.stream.async_read_some(buf.prepare(4096), cb); }, &n);
    buf.commit(n);
    std::lock_guard<std::mutex> g(mu);
    c.idle = false;
    if (ec && n == 0) return false;
  }

  const auto start = first ? c.acceptedAt : SteadyClock::now();
  const auto readDeadline = start + settings.readTimeout;
  http::request_parser<http::empty_body> hp;
  hp.header_limit(static_cast<std::uint32_t>(settings.maxHeaderBytes));
  hp.body_limit(boost::none);
  c.stream.expires_at(std::min(first ? c.headDeadline : start + settings.readHeaderTimeout, readDeadline));
  ec = runOp(c.ioc, [&](auto cb) { http::async_read_header(c.stream, buf, hp, cb); });
  if (ec) {
    if (ec == http::error::header_limit) {
      writePlainError(c.ioc, c.stream, http::status::request_header_fields_too_large,
                      "431 Request Header Fields Too Large", settings.writeTimeout);
    } else if (ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      writePlainError(c.ioc, c.stream, http::status::bad_request, "400 Bad Request", settings.writeTimeout);
    }
    return false;
  }

  http::request_parser<http::buffer_body> bp{std::move(hp)};
  bp.body_limit(boost::none);
  const auto& h = bp.get();

  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  splitTarget(req.target, req.rawPath, req.rawQuery);
  req.path = percentDecode(req.rawPath, false).value_or(req.rawPath);
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.ctx = c.ctx;
  req.setAuthorizedHook([&c] { c.authorized = true; });
  bool expectContinue = false;
  if (auto e = req.header("Expect"); e && equalsIgnoreCase(*e, "100-continue") && h.version() >= 11) {
    expectContinue = true;
  }
  auto body = std::make_shared<ConnBody>(c.ioc, c.stream, buf, bp, readDeadline, expectContinue);
  req.setBodySource(body);
  const bool isHead = req.method == "HEAD";

  Response res;
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    res = Response();
    internalError(res, "serve request", Error(describeException(e)));
  }

  bool keepAlive = bp.keep_alive() && !res.closeConnection;
  {
    std::lock_guard<std::mutex> g(mu);
    if (shuttingDown) keepAlive = false;
  }
  bool bodyLeft = false;
  if (body->broken()) {
    keepAlive = false;
  } else if (!bp.is_done()) {
    if (expectContinue && !body->continued()) {
      // The client never got the go-ahead, so no body follows; the connection cannot be reused
      // without knowing what the client does next.
      keepAlive = false;
    } else {
      // Drop a small leftover so the next request starts at a clean boundary; a large one closes.
      auto remaining = bp.content_length_remaining();
      if (keepAlive && (!remaining || *remaining <= settings.drainLimit)) {
        std::vector<char> scratch(16384);
        size_t drained = 0;
        while (!bp.is_done() && drained <= settings.drainLimit) {
          auto got = body->read(scratch.data(), scratch.size());
          if (!got.ok() || *got == 0) break;
          drained += *got;
        }
        if (!bp.is_done()) keepAlive = false;
      } else {
        keepAlive = false;
      }
      bodyLeft = !bp.is_done();
    }
  }

  http::response<http::string_body> out{static_cast<http::status>(res.status), h.version()};
  for (const auto& [k, v] : res.headers) out.insert(k, v);
  const bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (!noBody) out.content_length(res.body.size());
  if (!isHead && !noBody) out.body() = std::move(res.body);
  out.keep_alive(keepAlive);

  if (c.killed) return false;
  // The write deadline runs from the start of writing, so a long operation still delivers its
  // answer once it is done.
  c.stream.expires_after(settings.writeTimeout);
  http::response_serializer<http::string_body> sr{out};
  if (isHead) {
    ec = runOp(c.ioc, [&](auto cb) { http::async_write_header(c.stream, sr, cb); });
  } else {
    ec = runOp(c.ioc, [&](auto cb) { http::async_write(c.stream, sr, cb); });
  }
  // A large answer (a workbook) was built from many smaller blocks: once it is out, what they
  // held goes back to the system rather than waiting in the heap for work like it.
  if (out.body().size() >= kLargeAnswer) {
    std::string().swap(out.body());
    os::releaseFreedMemory();
  }
  if (ec) return false;
  if (!keepAlive && bodyLeft) {
    // Half-close and read what the client is still sending for a moment, so that the answer is
    // not destroyed by a reset before the client has read it.
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(std::chrono::seconds(1));
    std::vector<char> scratch(65536);
    for (;;) {
      size_t n = 0;
      ec = runOp(
          c.ioc, [&](auto cb) { c.stream.async_read_some(net::buffer(scratch), cb); }, &n);
      if (ec) break;
    }
  }
  return keepAlive;
}

HttpServer::HttpServer(Handler handler, ServerSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->settings = settings;
}

HttpServer::~HttpServer() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->shuttingDown = true;
    for (auto& c : impl_->active) impl_->closeConn(c);
  }
  beast::error_code ec;
  impl_->acceptor.close(ec);
  {
    std::unique_lock<std::mutex> g(impl_->mu);
    impl_->cv.wait(g, [&] { return impl_->active.empty(); });
  }
  impl_->reapFinished();
}

Status HttpServer::listen(std::string_view address) {
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return errorf("listen tcp {}: address is invalid", address);
    }
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return errorf("listen tcp {}: missing port in address", address);
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    if (host.find(':') != std::string::npos) return errorf("listen tcp {}: too many colons in address", address);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return errorf("listen tcp {}: invalid port", address);
  }
  try {
    tcp::endpoint ep;
    if (host.empty()) {
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(std::stoul(port)));
    } else {
      beast::error_code ec;
      auto ip = net::ip::make_address(host, ec);
      if (!ec) {
        ep = tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(port)));
      } else {
        tcp::resolver resolver(impl_->acceptIoc);
        auto results = resolver.resolve(host, port, tcp::resolver::numeric_service);
        if (results.empty()) return errorf("listen tcp {}: no address found", address);
        ep = results.begin()->endpoint();
      }
    }
    impl_->acceptor.open(ep.protocol());
#ifdef _WIN32
    // On Windows the reuse option would let another program bind the same port beside the service
    // and take its connections (and the pages' token with them): the port is bound exclusively.
    impl_->acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
#else
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    if (ep.protocol() == tcp::v6()) impl_->acceptor.set_option(net::ip::v6_only(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
    impl_->bound = impl_->acceptor.local_endpoint();
  } catch (const boost::system::system_error& e) {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    return errorf("listen tcp {}: {}", address, e.code().message());
  }
  return {};
}

std::string HttpServer::boundAddress() const {
  const auto& a = impl_->bound.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), impl_->bound.port());
  return fmt::format("{}:{}", a.to_string(), impl_->bound.port());
}

bool HttpServer::boundIsLoopback() const { return loopback(impl_->bound.address()); }

Status HttpServer::serve() {
  if (!impl_->acceptor.is_open()) return Error("http: server is not listening");
  impl_->startAccept();
  try {
    impl_->acceptIoc.run();
  } catch (const std::exception& e) {
    return Error(fmt::format("serve: {}", e.what()));
  }
  return {};
}

Status HttpServer::shutdown(std::chrono::milliseconds deadline) {
  const auto until = SteadyClock::now() + deadline;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->shuttingDown = true;
    for (auto& c : impl_->active) {
      if (c->idle) impl_->closeConn(c);
    }
  }
  net::post(impl_->acceptIoc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->retryTimer.cancel();
  });
  std::unique_lock<std::mutex> g(impl_->mu);
  bool drained = impl_->cv.wait_until(g, until, [&] { return impl_->active.empty(); });
  if (drained) return {};
  for (auto& c : impl_->active) {
    c->ctx.cancel();
    impl_->closeConn(c);
  }
  return Error("context deadline exceeded");
}

}  // namespace tovana::api
