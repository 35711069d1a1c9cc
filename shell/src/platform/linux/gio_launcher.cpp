#include "platform/linux/gio_launcher.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tovana::platform {

namespace {

constexpr gsize kReadChunk = 65536;

// Runs in the child between fork and exec: only async-signal-safe calls.
void child_setup(gpointer data) {
  const pid_t parent = static_cast<pid_t>(GPOINTER_TO_INT(data));
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The launching thread may have ended between fork and prctl: then no signal would come.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Queues `fn` on the launcher's context. g_main_context_invoke would run it on the calling thread
// while the launcher's thread has not yet taken the context, with the caller's context as the one
// the asynchronous calls report to.
void run_on(GMainContext* ctx, GSourceFunc fn, gpointer data) {
  GSource* s = g_idle_source_new();
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(s, fn, data, nullptr);
  g_source_attach(s, ctx);
  g_source_unref(s);
}

class GioChild final : public ChildProcess {
 public:
  explicit GioChild(GSubprocess* p) : p_(static_cast<GSubprocess*>(g_object_ref(p))) {}
  ~GioChild() override { g_object_unref(p_); }
  // GIO sends the signal from its worker thread, only while the process is not yet reaped, so a
  // reused process id is never hit.
  Status kill() override {
    g_subprocess_force_exit(p_);
    return {};
  }
  std::string id() const override {
    const char* id = g_subprocess_get_identifier(p_);
    return id == nullptr ? std::string() : std::string(id);
  }

 private:
  GSubprocess* p_;
};

}  // namespace

struct GioLauncher::Watch {
  GioLauncher* owner;
  GSubprocess* process;
  std::shared_ptr<ChildEventChannel> events;
  int pending = 3;  // stdout, stderr, wait
  bool reaped = false;

  void done() {
    if (--pending > 0) return;
    if (reaped && !owner->stopping_) events->push({ChildEvent::Kind::terminated, {}});
    events->close();
    owner->finished(this);
  }

  void fail(GError* err) {
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) && !owner->stopping_) {
      events->push({ChildEvent::Kind::error, err->message});
    }
    g_error_free(err);
  }

  void read_next(bool is_stderr) {
    GInputStream* s = is_stderr ? g_subprocess_get_stderr_pipe(process) : g_subprocess_get_stdout_pipe(process);
    g_input_stream_read_bytes_async(s, kReadChunk, G_PRIORITY_DEFAULT, owner->cancel_,
                                    is_stderr ? &Watch::on_stderr : &Watch::on_stdout, this);
  }

  void on_read(GObject* source, GAsyncResult* res, bool is_stderr) {
    GError* err = nullptr;
    GBytes* b = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), res, &err);
    if (b == nullptr) {
      fail(err);
      done();
      return;
    }
    gsize n = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(b, &n));
    if (n == 0) {
      g_bytes_unref(b);
      done();
      return;
    }
    events->push({is_stderr ? ChildEvent::Kind::stderr_bytes : ChildEvent::Kind::stdout_bytes, std::string(data, n)});
    g_bytes_unref(b);
    read_next(is_stderr);
  }

  static void on_stdout(GObject* source, GAsyncResult* res, gpointer self) {
    static_cast<Watch*>(self)->on_read(source, res, false);
  }
  static void on_stderr(GObject* source, GAsyncResult* res, gpointer self) {
    static_cast<Watch*>(self)->on_read(source, res, true);
  }
  static void on_wait(GObject* source, GAsyncResult* res, gpointer self) {
    auto* w = static_cast<Watch*>(self);
    GError* err = nullptr;
    if (g_subprocess_wait_finish(G_SUBPROCESS(source), res, &err)) {
      w->reaped = true;
    } else {
      w->fail(err);
    }
    w->done();
  }

  static gboolean start(gpointer self) {
    auto* w = static_cast<Watch*>(self);
    if (w->owner->stopping_) g_subprocess_force_exit(w->process);
    w->read_next(false);
    w->read_next(true);
    g_subprocess_wait_async(w->process, w->owner->cancel_, &Watch::on_wait, w);
    return G_SOURCE_REMOVE;
  }
};

GioLauncher::GioLauncher()
    : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)), cancel_(g_cancellable_new()) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
}

GioLauncher::~GioLauncher() {
  run_on(
      ctx_,
      [](gpointer self) -> gboolean {
        auto* l = static_cast<GioLauncher*>(self);
        l->stopping_ = true;
        for (Watch* w : l->watches_) g_subprocess_force_exit(w->process);
        g_cancellable_cancel(l->cancel_);
        if (l->watches_.empty()) g_main_loop_quit(l->loop_);
        return G_SOURCE_REMOVE;
      },
      this);
  thread_.join();
  // Sources still queued (a watch whose start never ran) hold nothing once the loop is gone.
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_object_unref(cancel_);
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void GioLauncher::finished(Watch* w) {
  watches_.erase(w);
  g_object_unref(w->process);
  delete w;
  if (stopping_ && watches_.empty()) g_main_loop_quit(loop_);
}

Result<Launched> GioLauncher::launch(const LaunchSpec& spec) {
  GSubprocessLauncher* l = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  for (const auto& [name, value] : spec.env) g_subprocess_launcher_setenv(l, name.c_str(), value.c_str(), TRUE);
  g_subprocess_launcher_set_child_setup(l, child_setup, GINT_TO_POINTER(static_cast<gint>(::getpid())), nullptr);
  const gchar* argv[] = {spec.program.c_str(), nullptr};
  GError* err = nullptr;
  GSubprocess* p = g_subprocess_launcher_spawnv(l, argv, &err);
  g_object_unref(l);
  if (p == nullptr) {
    Error e = errorf("start {}: {}", spec.program, err->message);
    g_error_free(err);
    return e;
  }
  Launched out{std::make_unique<GioChild>(p), std::make_shared<ChildEventChannel>()};
  auto* w = new Watch{this, p, out.events};
  // The watch is registered on the launcher's thread, which alone touches watches_.
  run_on(
      ctx_,
      [](gpointer self) -> gboolean {
        auto* w = static_cast<Watch*>(self);
        w->owner->watches_.insert(w);
        return Watch::start(w);
      },
      w);
  return out;
}

}  // namespace tovana::platform
