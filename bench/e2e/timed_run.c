/* Runs one program and measures it: wall-clock time from fork to wait4,
 * and the peak resident set size that wait4 reports for it.
 *
 *   vantor_timed_run RESULT PROGRAM [ARG...]
 *
 * The program inherits this process's directory, environment and standard
 * files. RESULT gets one line: "EXIT WALL_NS MAXRSS_KB", where EXIT is the
 * exit status, or 128 + the signal that ended the program.
 *
 * Why a process of its own: at exec, Linux folds the peak RSS of the image
 * being replaced into the child's figure, so a child forked from the
 * benchmark driver (a C++ program of a few MB) would report at least the
 * driver's size. Forked from this small C program, the figure is the
 * measured program's own. */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: vantor_timed_run RESULT PROGRAM [ARG...]\n");
    return 1;
  }
  FILE* result = fopen(argv[1], "w");
  if (result == NULL) {
    fprintf(stderr, "vantor_timed_run: cannot write %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  fflush(NULL);

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "vantor_timed_run: fork: %s\n", strerror(errno));
    return 1;
  }
  if (child == 0) {
    fclose(result);
    execv(argv[2], argv + 2);
    fprintf(stderr, "vantor_timed_run: cannot run %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "vantor_timed_run: wait4: %s\n", strerror(errno));
      return 1;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);

  long long wall_ns = (long long)(end.tv_sec - start.tv_sec) * 1000000000LL +
                      (end.tv_nsec - start.tv_nsec);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(result, "%d %lld %ld\n", code, wall_ns, usage.ru_maxrss);
  return fclose(result) == 0 ? 0 : 1;
}
