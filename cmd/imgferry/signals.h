// Termination signals during a command. SIGINT, SIGTERM and SIGHUP cancel the
// command's context instead of killing the process at once, so that running
// transfers stop and remove their temporary files; the entry point then ends
// the process by the same signal (TerminateBySignal), so that its caller sees
// the status it would have seen without us. A second signal while that
// happens ends the process at once.
//
// One signalCancellation exists at a time, owned by the entry point's
// thread. Its context may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "internal/context/context.h"
#include "internal/errors/result.h"

namespace imgferry::cmd {

class signalCancellation {
 public:
  // Installs the handlers and starts the thread that turns a signal into a
  // cancellation. Fails when another one is active or the system refuses.
  static Result<std::unique_ptr<signalCancellation>> Start();
  // Stops watching and restores the handlers that were there before.
  ~signalCancellation();
  signalCancellation(const signalCancellation&) = delete;
  signalCancellation& operator=(const signalCancellation&) = delete;

  // Cancelled at the first signal.
  const Context& ctx() const { return ctx_; }
  // The first signal received, or 0.
  int Received() const;

 private:
  signalCancellation(Context ctx, std::function<void()> cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  void watch();

  Context ctx_;
  std::function<void()> cancel_;
  std::jthread watcher_;
};

// Ends the process by sig with the signal's default action. Never returns.
[[noreturn]] void TerminateBySignal(int sig);

}  // namespace imgferry::cmd
