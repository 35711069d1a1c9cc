// The child-process launcher on Win32: CreateProcessW with CREATE_NO_WINDOW, suspended until it
// is in the launcher's job object (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: when the program ends, in
// whatever way, the system ends every child with it); its standard streams are anonymous pipes of
// which only the child's ends are handed to it (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so no other
// handle of the program leaks into it. The environment is the inherited one with the added
// variables last, in their order (an inherited variable of the same name, compared without case
// as Windows does, gives way). One thread a child reads its output (a reader each for standard
// output and error) and waits on its process; "terminated" comes only after the process ended
// and both pipes reached their end, so no output is lost behind it.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/launcher.h"
#include "platform/windows/wide_text.h"

namespace tovana::platform {

// The environment block for CreateProcessW: `inherited` (the process's own block, entries ending
// in L'\0', the whole ending in a second one) less the names in `added`, then `added` in order.
std::wstring environment_block(const wchar_t* inherited, const std::vector<std::pair<std::string, std::string>>& added);

class WinLauncher final : public Launcher {
 public:
  WinLauncher();
  // Kills the children still watched, waits until their channels have closed. Never call it from
  // a consumer of one of its channels.
  ~WinLauncher() override;
  WinLauncher(const WinLauncher&) = delete;
  WinLauncher& operator=(const WinLauncher&) = delete;

  Result<Launched> launch(const LaunchSpec& spec) override;

  struct Watch;  // one child's process, pipes and thread (internal)

 private:
  void reap_finished();

  OwnedHandle job_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Watch>> watches_;
  bool stopping_ = false;
};

}  // namespace tovana::platform
