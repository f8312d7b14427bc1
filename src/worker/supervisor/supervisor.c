// The supervisor every program the worker starts runs below (see spawn in
// command.h). It is a program of its own, exec'd by the worker, so that it
// holds none of the worker's memory: only its own few pages.
//
// What it is given, all by the worker that starts it:
//   descriptor 3  the write end of the start report
//   descriptor 4  the read end of the pipe whose other end only the worker
//                 holds: its end is the sign to end everything below
//   descriptor 5  (may be absent) a descriptor to keep open until
//                 everything below has ended (a build's lock)
//   descriptors 6, 7, 8  (each may be absent) the program's standard
//                 input, output and error; absent: the supervisor's own
//   argv[1]  "g" to lead a process group of its own with the program in
//            it, "-" otherwise; argv[2] on: the program and its arguments
//   its environment and working directory: the program's
// All signals are blocked when it starts.
//
// It ends everything below it, and then itself, when the death pipe ends
// (at once), and when it is asked to end (a signal of is_stop): once the
// program has ended, or after the grace of a stop (start_report.h), when it
// kills the program. Nothing else has to kill it; killed, it would leave
// running what the program's end has just handed to it.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "start_report.h"

enum { kReport = 3, kDeath = 4, kKeep = 5, kStreams = 6, kFirstFree = 9 };

// Where signals are passed on: the program, or nobody when the supervisor
// leads a group with the program in it, which takes the group's signals itself.
static volatile sig_atomic_t g_forward_to = 0;
// Set once it was asked to end (see is_stop): the program has the grace to
// end, and then it and everything left below it go.
static volatile sig_atomic_t g_stopping = 0;

// The signals that ask a process to end: the worker's stop (SIGTERM), a
// terminal's Ctrl-C, hangup or quit.
static int is_stop(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT; }

// Only what a process sent is passed on: one the kernel sent (a terminal's
// Ctrl-C, say) went to the program's group, the program included, already.
static void forward(int sig, siginfo_t* info, void* unused) {
  (void)unused;
  if (is_stop(sig)) g_stopping = 1;
  const pid_t to = g_forward_to;
  if (to > 0 && (info == NULL || info->si_code <= 0)) kill(to, sig);
}

// Only wakes the wait.
static void child_ended(int sig) { (void)sig; }

static void report(int kind, int value) {
  const struct vela_start_report r = {kind, value};
  ssize_t ignored = write(kReport, &r, sizeof r);
  (void)ignored;
}

static void fail(int err) {
  report(VELA_START_FAILURE, err);
  _exit(127);
}

static int is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Kills every process below the supervisor and reaps each, the program
// (whose status goes to `status`) and the orphans that came back to it.
// Killing a child hands its own children to the supervisor, which kills
// them in turn, until none is left.
static void end_everything_below(pid_t program, int* status, int* program_done) {
  char buf[4096];
  for (;;) {
    const int fd = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n;
      do {
        n = read(fd, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      close(fd);
      // A number cut at the buffer's end is killed on a later round.
      pid_t pid = 0;
      int digits = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + (buf[i] - '0');
          digits = 1;
        } else {
          if (digits && pid > 0) kill(pid, SIGKILL);
          pid = 0;
          digits = 0;
        }
      }
      if (digits && pid > 0 && n < (ssize_t)sizeof buf) kill(pid, SIGKILL);
    } else if (!*program_done) {
      // No list of children here: the program at least, and the rest is waited for.
      kill(program, SIGKILL);
    }
    int st = 0;
    const pid_t r = waitpid(-1, &st, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing is left
    }
    if (r == program) {
      *status = st;
      *program_done = 1;
    }
  }
}

// Ends the supervisor as the program ended: the same code, or the same
// signal (without a core file: the program made its own).
static void end_as(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, NULL);
    kill(getpid(), sig);
  }
  _exit(127);
}

static long long monotonic_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Whether a signal that asks for the end waits, blocked, to be taken.
static int stop_pending(void) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (is_stop(sig) && sigismember(&pending, sig) == 1) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  extern char** environ;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Signals wait until the program runs and the supervisor waits for it.
  sigprocmask(SIG_SETMASK, &all, NULL);
  if (argc < 3) fail(EINVAL);
  // Exec'd from a descriptor, it would otherwise be shown by that number.
  (void)prctl(PR_SET_NAME, "vela-supervisor", 0, 0, 0);
  const int own_group = argv[1][0] == 'g';
  const pid_t self = getpid();
  if (own_group && setpgid(0, 0) != 0) fail(errno);
  // Orphans below it come back to it, however deep they were.
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // Every signal the worker does not ignore is passed on; what it ignores
  // (and so the supervisor, across exec) the program ignores too, as when
  // started straight from the worker, but SIGPIPE and SIGXFSZ, which the
  // program gets at their defaults.
  char handled[NSIG] = {0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old = {0};
    if (sigaction(sig, NULL, &old) != 0) continue;  // reserved by the C library
    if (old.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGXFSZ && sig != SIGCHLD) continue;
    struct sigaction act = {0};
    sigfillset(&act.sa_mask);
    if (sig == SIGCHLD) {
      act.sa_handler = child_ended;
      act.sa_flags = SA_NOCLDSTOP;
    } else {
      act.sa_sigaction = forward;
      act.sa_flags = SA_SIGINFO;
    }
    handled[sig] = sigaction(sig, &act, NULL) == 0;
  }

  const pid_t program = vfork();
  if (program < 0) fail(errno);
  if (program == 0) {
    // Should the supervisor go before it can act (SIGKILL), the program goes too.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != self) _exit(127);
    struct sigaction dfl = {0};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (handled[sig]) sigaction(sig, &dfl, NULL);
    }
    sigprocmask(SIG_SETMASK, &none, NULL);
    for (int k = 0; k < 3; ++k) {
      if (is_open(kStreams + k) && dup2(kStreams + k, k) < 0) fail(errno);
    }
    // The start report closes on exec; nothing else of the supervisor's goes on.
    fcntl(kReport, F_SETFD, FD_CLOEXEC);
    for (int fd = kDeath; fd < kFirstFree; ++fd) close(fd);
    execvpe(argv[2], argv + 2, environ);
    fail(errno);
  }
  report(VELA_START_PROGRAM, program);
  g_forward_to = own_group ? 0 : program;
  // Only the watched pipe and what it keeps for its owner: the program's
  // pipes held here would keep their readers waiting past the program's end.
  close(kReport);
  for (int fd = kStreams; fd < kFirstFree; ++fd) close(fd);

  int status = 0;
  int program_done = 0;
  // When the grace of a stop ends (once armed), on the monotonic clock.
  long long grace_end_ms = 0;
  int grace_armed = 0;
  for (;;) {
    int st = 0;
    pid_t r;
    while ((r = waitpid(-1, &st, WNOHANG)) > 0) {
      if (r == program) {
        status = st;
        program_done = 1;
      }
    }
    struct pollfd p = {kDeath, POLLIN, 0};
    int n;
    if (program_done) {
      n = poll(&p, 1, 0);
    } else {
      // A program asked to end that has not ended after the grace is killed
      // here, whoever asked: the supervisor never waits on it, and nobody
      // has to kill the supervisor, which would cut short its end of what
      // is below.
      struct timespec left;
      if (g_stopping && !grace_armed) {
        grace_end_ms = monotonic_ms() + VELA_STOP_GRACE_MS;
        grace_armed = 1;
      }
      if (grace_armed) {
        const long long left_ms = grace_end_ms - monotonic_ms();
        if (left_ms <= 0) {
          end_everything_below(program, &status, &program_done);
          break;
        }
        left.tv_sec = (time_t)(left_ms / 1000);
        left.tv_nsec = (long)(left_ms % 1000) * 1000000L;
      }
      // The end of the pipe (its owner gone, or asking for the end): blocked
      // signals are let through only while waiting for it.
      n = ppoll(&p, 1, grace_armed ? &left : NULL, &none);
    }
    // A stop ends what the program left below as well: nothing the stopped
    // worker started runs on.
    if (n > 0 || (program_done && (g_stopping || stop_pending()))) {
      end_everything_below(program, &status, &program_done);
      break;
    }
    if (program_done) break;
  }
  end_as(status);
  return 127;
}
