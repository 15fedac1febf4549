// Running a program on a pseudo-terminal, for tests of what a user sees and
// types: prompts, echo switched off for secrets, signals while a prompt
// waits. The program's standard input and output are the terminal; its
// standard error is captured separately.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace imgferry::testutil {

class TerminalSession {
 public:
  // Starts argv (looked up on PATH when argv[0] has no "/") on a fresh
  // pseudo-terminal. Null, with *why set, when pseudo-terminals cannot be
  // had here.
  static std::unique_ptr<TerminalSession> Start(const std::vector<std::string>& argv, std::string* why);
  // Kills and reaps a program still running.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Waits until the terminal has shown text (everything shown so far
  // counts), the program ended, or the timeout passed; true for the first.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the terminal's echo setting is on (or off).
  bool WaitEcho(bool on, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Types text at the terminal.
  bool Type(std::string_view text);
  void Signal(int sig);
  // Waits for the program to end, collecting its output; the exit status
  // (128 + signal number when a signal ended it), -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything the terminal showed: the program's output and the echo of
  // what was typed.
  const std::string& Shown() const { return shown_; }
  // The program's standard error.
  const std::string& Err() const { return err_; }

 private:
  TerminalSession() = default;
  // Collects output for up to timeout; false once nothing more can come.
  bool pump(std::chrono::milliseconds timeout);
  bool reap(bool block);

  int master_ = -1;
  bool masterOpen_ = false;  // output may still come from it
  int errFd_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string shown_, err_;
};

}  // namespace imgferry::testutil
