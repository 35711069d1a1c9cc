// Child processes: launch a program with extra environment variables and piped standard streams,
// receive its output and its end as ordered events, and kill it. The core uses only this header;
// linux/gio_launcher.h implements it on GIO.
//
// Windows form: CreateProcessW with CREATE_NO_WINDOW and an environment block made of the
// inherited one plus the added variables, standard input, output and error as anonymous pipes
// (the child's ends inheritable, ours not), one reader thread per output pipe and one waiting on
// the process handle, all pushing into a ChildEventChannel; the child is put into a job object
// with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE so that it dies with the desktop program, and kill is
// TerminateProcess.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tovana::platform {

struct ChildEvent {
  enum class Kind {
    stdout_bytes,  // `data` holds a chunk of standard output (any length, any cut)
    stderr_bytes,  // `data` holds a chunk of standard error
    error,         // reading the output or waiting for the end failed; `data` holds the reason
    terminated,    // the child ended and both output pipes are drained; `data` is empty
  };
  Kind kind;
  std::string data;
};

// The events of one child, in the order in which they happened. The launcher pushes and closes;
// one consumer receives every event exactly once, in order and one call at a time, followed by a
// final call with no event when the channel has closed. Events pushed before a consumer is set
// are kept and delivered when it is set. Delivery runs on the thread that pushes (or, for the kept
// events, the thread that sets the consumer), never under the channel's lock, so the consumer may
// take other locks; it must not block for long.
class ChildEventChannel {
 public:
  using Consumer = std::function<void(std::optional<ChildEvent>)>;

  void push(ChildEvent event);
  // No further events; the consumer gets its final call once the kept events are delivered.
  void close();
  void consume(Consumer consumer);
  // Drops the kept events and the consumer; later pushes are ignored.
  void discard();

 private:
  void drain();

  std::mutex mu_;
  std::deque<ChildEvent> queue_;
  std::shared_ptr<Consumer> consumer_;
  bool closed_ = false;
  bool close_delivered_ = false;
  bool discarded_ = false;
  bool draining_ = false;
};

// A launched program. Destroying the handle does not stop the program.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Kills the program without asking it to stop. Killing a program that already ended is harmless.
  virtual Status kill() = 0;
  // The operating system's process identifier as text, empty once the program has been reaped.
  virtual std::string id() const = 0;
};

struct LaunchSpec {
  std::string program;  // full path; no arguments are passed
  // Added to the inherited environment, in this order (a name given twice keeps the later value).
  std::vector<std::pair<std::string, std::string>> env;
};

struct Launched {
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<ChildEventChannel> events;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the program with standard input, output and error as pipes (nothing is ever written
  // to its input). Fails when the program cannot be started, a missing file included.
  virtual Result<Launched> launch(const LaunchSpec& spec) = 0;
};

}  // namespace tovana::platform
