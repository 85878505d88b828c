/*
 * Runs a program through fork and execve, waits for it, and folds its ending into one int. The
 * parent lays out the argument and environment arrays; the child then only changes directory,
 * redirects its standard streams and execs. A timed run takes the same path with the timing helper
 * put in front of the command, and its figures come back through a small result file.
 */
#include "bench/e2e/run_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

extern char** environ;

namespace vantor::bench {
namespace {

// Everything the child needs is built before fork: between fork and exec
// only async-signal-safe calls are made.
struct Prepared {
  std::vector<std::string> env_strings;
  // These point into env_strings and the caller's spec.argv, so both must stay alive and unchanged
  // until execve.
  std::vector<char*> argv, envp;
};

void Prepare(const ProcessSpec& spec, Prepared* p) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : spec.env) env[name] = value;
  for (const auto& [name, value] : env) p->env_strings.push_back(name + "=" + value);
  // Pointers are taken only once env_strings is complete, since a later push_back could move the
  // strings.
  for (std::string& s : p->env_strings) p->envp.push_back(s.data());
  p->envp.push_back(nullptr);
  for (const std::string& a : spec.argv) p->argv.push_back(const_cast<char*>(a.c_str()));
  p->argv.push_back(nullptr);
}

[[noreturn]] void ChildFail(const char* what) {
  const char* reason = std::strerror(errno);
  (void)!write(2, what, std::strlen(what));
  (void)!write(2, ": ", 2);
  (void)!write(2, reason, std::strlen(reason));
  (void)!write(2, "\n", 1);
  // _exit skips the atexit handlers and stdio buffers inherited from the parent, which sees an
  // ordinary status 127.
  _exit(127);
}

void Redirect(const std::string& path, int target, int flags) {
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) ChildFail(path.c_str());
  if (dup2(fd, target) < 0) ChildFail("dup2");
  close(fd);
}

}  // namespace

int RunProcess(const ProcessSpec& spec, std::string* why) {
  if (spec.argv.empty()) {
    *why = "no program given";
    return -1;
  }
  Prepared p;
  Prepare(spec, &p);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (child == 0) {
    // Changing directory first makes relative stream paths and a relative argv[0] resolve against
    // cwd.
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) ChildFail(spec.cwd.c_str());
    Redirect(spec.stdin_path, 0, O_RDONLY);
    Redirect(spec.stdout_path, 1, O_WRONLY | O_CREAT | O_TRUNC);
    Redirect(spec.stderr_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
    execve(p.argv[0], p.argv.data(), p.envp.data());
    ChildFail(p.argv[0]);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      *why = std::string("waitpid: ") + std::strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program killed by signal 9 gives 137.
  return 128 + WTERMSIG(status);
}

bool RunTimed(const std::string& timer_path, const ProcessSpec& spec,
              const std::string& result_path, TimedResult* result, std::string* why) {
  ProcessSpec timed = spec;
  timed.argv.insert(timed.argv.begin(), {timer_path, result_path});
  // Callers may reuse the path, so an earlier run's figures must not pass for this one's.
  std::remove(result_path.c_str());
  const int status = RunProcess(timed, why);
  if (status != 0) {
    // For -1, RunProcess has already set why.
    if (status > 0) *why = "the timing helper ended with status " + std::to_string(status);
    return false;
  }
  std::ifstream in(result_path);
  long long wall_ns = 0;
  long maxrss_kb = 0;
  if (!(in >> result->exit_status >> wall_ns >> maxrss_kb)) {
    *why = "the timing helper left no result in " + result_path;
    return false;
  }
  result->seconds = static_cast<double>(wall_ns) / 1e9;
  result->peak_rss_mb = static_cast<double>(maxrss_kb) / 1024.0;
  return true;
}

}  // namespace vantor::bench
