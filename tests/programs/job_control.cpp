// The part of a job-control shell that a stopped program meets: runs a program as the foreground job
// of its terminal (a process group of its own, so that Ctrl+Z stops it); when the job stops, takes the
// terminal back and writes whether it echoes ("[durdu: yankı açık]" or "[durdu: yankı kapalı]"), then
// waits for one line and continues the job in the foreground. Ends with the job's exit status, or
// 128 + the signal that ended it.
// Usage: job_control <program> [arguments...]
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  // A background process group may take the terminal back only with SIGTTOU out of the way.
  ::signal(SIGTTOU, SIG_IGN);
  const pid_t job = ::fork();
  if (job < 0) return 71;
  if (job == 0) {
    ::setpgid(0, 0);
    ::tcsetpgrp(STDIN_FILENO, ::getpid());
    ::signal(SIGTTOU, SIG_DFL);
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  ::setpgid(job, job);
  ::tcsetpgrp(STDIN_FILENO, job);
  for (;;) {
    int status = 0;
    if (::waitpid(job, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      return 71;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (!WIFSTOPPED(status)) continue;
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    termios mode{};
    ::tcgetattr(STDIN_FILENO, &mode);
    std::printf("\n[durdu: yankı %s]\n", (mode.c_lflag & ECHO) != 0 ? "açık" : "kapalı");
    std::fflush(stdout);
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 70;
    ::tcsetpgrp(STDIN_FILENO, job);
    ::kill(-job, SIGCONT);
  }
}
