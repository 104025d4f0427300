#include "testsupport/run_command.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace repl::testing {

CommandOutcome runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::optional<RunAs>& runAs, const std::string& workingDirectory) {
  if (argv.empty()) throw std::runtime_error("runCommand: no program");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(output[0]);
    ::close(output[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    // Nothing else of the test process leaks into the program (or a server it starts).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) _exit(126);
    if (runAs) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(runAs->gid) != 0 || ::setuid(runAs->uid) != 0) {
        _exit(126);
      }
    }
    ::execvp(args[0], args.data());
    const char message[] = "exec failed\n";
    ssize_t ignored = ::write(2, message, sizeof message - 1);
    (void)ignored;
    _exit(127);
  }
  ::close(output[1]);

  CommandOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd entry{output[0], POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer has closed its end
    outcome.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(output[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // pg_ctl's server keeps no copy of the pipe (it logs to its own file), so
  // the program itself has ended or been killed by now, or ends shortly.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    outcome.status = -1000;
  } else if (WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.status = -WTERMSIG(status);
  }
  return outcome;
}

}  // namespace repl::testing
