// A program started by a test: fork/exec with the arguments as given (no
// shell), a working directory, extra environment entries on top of the
// current environment, and standard output and error captured to files.
//
// With `syslogSocket` set, the program runs in a private mount namespace in
// which that socket sits where the program reports to (over /dev/log when that
// exists, else at /run/syslog on a fresh tmpfs), so that its system-log
// reports reach a SyslogCapture. The program keeps the pid that pid() reports.
//
// Not thread-safe: one owner. The destructor kills (SIGKILL) and reaps the
// program if it is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace repl::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args{};         // after the program name
    std::string workingDirectory{};          // empty: the current one
    std::vector<std::string> environment{};  // "NAME=value", added or replacing
    std::string syslogSocket{};              // empty: no namespace
  };

  // Starts `program`; throws std::runtime_error when it cannot be started.
  ChildProcess(const std::string& program, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether this process may make private mount namespaces (and bind mounts
  // in them); tests that need them skip otherwise.
  static bool mountNamespacesAvailable();

  pid_t pid() const { return pid_; }

  // The exit status (or minus the signal that ended it) once the program has
  // ended, waiting at most `timeout`; nothing when it is still running.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();
  // Sends `signo` to the program.
  void signal(int signo);

  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  bool reap(bool block);

  std::unique_ptr<TempDir> dir_;
  std::string stdoutPath_, stderrPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace repl::testing
