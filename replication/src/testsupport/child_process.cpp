/*
 * Forks and execs a program with its output sent to files in a temporary directory, then tracks it
 * until it is reaped. The constructor prepares arguments, environment and syslog placement before
 * the fork and afterwards reads a close-on-exec pipe: end of file lets it return, while a message
 * names the failed step and becomes an exception. From then on status_ is the state the methods
 * share. reap() fills it once from waitpid, and waitExit(), running(), signal() and the destructor
 * go by it, so that a pid already reaped is neither waited for nor signalled again.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace repl::testing {
namespace {

namespace fs = std::filesystem;

// Where, inside the namespace, the socket has to sit for the program to find it.
struct SyslogPlacement {
  bool overDevLog = false;  // bind over the existing /dev/log
  std::string runDir;       // else: a tmpfs here, the socket at runDir + "/syslog"
  std::string runSocket;
};

SyslogPlacement placementForThisMachine() {
  SyslogPlacement placement;
  std::error_code error;
  if (fs::exists("/dev/log", error)) {
    placement.overDevLog = true;
    return placement;
  }
  // /var/run usually links to /run; the tmpfs goes over the real directory.
  fs::path run = fs::canonical("/var/run", error);
  // canonical() follows the link, so a /var/run that points to /run gives runDir "/run" and
  // runSocket "/run/syslog". A path that cannot be resolved leaves "/var/run" itself.
  placement.runDir = error ? "/var/run" : run.string();
  placement.runSocket = placement.runDir + "/syslog";
  return placement;
}

// Runs in the forked child before exec: async-signal-safe calls only. Returns
// 0 or the errno of the step that failed.
int enterSyslogNamespace(const SyslogPlacement& placement, const char* socketPath) {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // Makes all mounts of the new namespace private; shared ones would carry the mounts made below
  // back into the namespace the test runs in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (placement.overDevLog) {
    if (::mount(socketPath, "/dev/log", nullptr, MS_BIND, nullptr) != 0) return errno;
    return 0;
  }
  if (::mount("tmpfs", placement.runDir.c_str(), "tmpfs", 0, "mode=0755") != 0) return errno;
  // A bind mount needs an existing target and the fresh tmpfs is empty, so an empty file is
  // created for the socket to cover.
  int fd = ::open(placement.runSocket.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  if (::mount(socketPath, placement.runSocket.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return errno;
  }
  return 0;
}

// Inherited entries whose name also occurs in `extra` are dropped, then `extra` is appended whole:
// "TZ=UTC" in `extra` displaces an inherited "TZ=CET". Names are compared up to the first '=', so
// "TZ" does not displace "TZDIR=...".
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string current = *entry;
    bool replaced = false;
    for (const std::string& added : extra) replaced = replaced || nameOf(added) == nameOf(current);
    if (!replaced) merged.push_back(std::move(current));
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

// Returns what has been written so far, which may be partial while the program runs; a file that
// cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, Options options) {
  dir_ = std::make_unique<TempDir>("repltest-child");
  stdoutPath_ = (dir_->path() / "stdout").string();
  stderrPath_ = (dir_->path() / "stderr").string();

  // Everything the child needs is prepared here: after fork it may only make
  // async-signal-safe calls.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = mergedEnvironment(options.environment);
  std::vector<char*> envp;
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const bool isolateSyslog = !options.syslogSocket.empty();
  SyslogPlacement placement;
  if (isolateSyslog) placement = placementForThisMachine();

  int failurePipe[2];
  // Close-on-exec is what signals success: execve closes the child's write end, and the parent's
  // read then returns 0.
  if (::pipe2(failurePipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(failurePipe[0]);
    ::close(failurePipe[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
    // Reports a failed step to the parent as "<step> <errno>" and ends.
    auto fail = [&](char step, int error) {
      char message[2 + sizeof error];
      message[0] = step;
      message[1] = ' ';
      std::memcpy(message + 2, &error, sizeof error);
      ssize_t ignored = ::write(failurePipe[1], message, sizeof message);
      (void)ignored;
      // _exit rather than exit, so that the forked copy runs none of the test's exit handlers and
      // flushes none of its copied stdio buffers.
      _exit(127);
    };
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) fail('o', errno);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The test's own sockets and files stay with the test.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // A group of its own, so that signals meant for the test's terminal stay away.
    ::setpgid(0, 0);
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
      fail('d', errno);
    }
    if (isolateSyslog) {
      int error = enterSyslogNamespace(placement, options.syslogSocket.c_str());
      if (error != 0) fail('n', error);
    }
    ::execve(argv[0], argv.data(), envp.data());
    fail('e', errno);
  }
  ::close(failurePipe[1]);
  char message[2 + sizeof(int)];
  ssize_t n;
  do {
    // The parent has closed its own write end by now; with that still open, this read would never
    // see end of file after a successful exec.
    n = ::read(failurePipe[0], message, sizeof message);
  } while (n < 0 && errno == EINTR);
  ::close(failurePipe[0]);
  if (n == static_cast<ssize_t>(sizeof message)) {
    int error;
    std::memcpy(&error, message + 2, sizeof error);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    const char* step = message[0] == 'n'   ? "entering the mount namespace"
                       : message[0] == 'd' ? "changing directory"
                       : message[0] == 'o' ? "opening output files"
                                           : "exec";
    throw std::runtime_error("starting " + program + ": " + step + ": " + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

bool ChildProcess::mountNamespacesAvailable() {
  // The probe runs in a forked child, so the test's own mounts stay as they are. The static keeps
  // the first answer for the life of the process.
  static const bool available = [] {
    TempDir scratch("repltest-ns");
    const std::string target = scratch.path().string();
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) _exit(1);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
      if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") != 0) _exit(3);
      _exit(0);
    }
    int status = 0;
    for (int i = 0; i < 500; ++i) {  // at most 5 s
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (done < 0 && errno != EINTR) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }();
  return available;
}

// A child can be waited for successfully only once, so its end is kept in status_ and later calls
// answer from there. Exit code 3 is stored as 3, death by SIGKILL as -9. With `block` false, a
// program still running gives false at once.
bool ChildProcess::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return false;
  if (WIFEXITED(status)) {
    status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    status_ = -WTERMSIG(status);
  } else {
    status_ = -1;
  }
  return true;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tried before the deadline is looked at, so a zero timeout still reports a program that has
  // already ended.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool ChildProcess::running() { return !reap(false); }

void ChildProcess::signal(int signo) {
  // Once the program is reaped, the kernel may give its pid to another process, so nothing is sent
  // after status_ is set.
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::string ChildProcess::stdoutText() const { return readFile(stdoutPath_); }

std::string ChildProcess::stderrText() const { return readFile(stderrPath_); }

}  // namespace repl::testing
