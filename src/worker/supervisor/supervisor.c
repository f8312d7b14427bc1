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
// (at once), and when it is asked to end from outside (a signal of is_stop
// that from_outside tells came from its owner, a terminal or any process not
// below it): once the program has ended, or after the grace of a stop
// (start_report.h), when it kills the program. A signal that the processes
// below it send each other, to their whole group included, is theirs: it
// asks nothing of the supervisor. Nothing else has to kill it; killed, it
// would leave running what the program's end has just handed to it.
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
// The program's number, kept once it is reaped: a signal it sent before
// its end is still its own.
static volatile sig_atomic_t g_program = 0;
// The numbers of the last processes reaped here (all below it), so that a
// signal one of them sent just before its end is known for theirs. Written
// only while every signal is blocked.
enum { kReapedKept = 64 };
static pid_t g_reaped[kReapedKept];
static unsigned g_reaped_next = 0;

static void note_reaped(pid_t pid) { g_reaped[g_reaped_next++ % kReapedKept] = pid; }

// The signals that ask a process to end: the worker's stop (SIGTERM), a
// terminal's Ctrl-C, hangup or quit.
static int is_stop(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT; }

// The parent of `pid` as /proc tells it, a zombie's too; -1 when there is no
// such process, or it is being reaped. A process being reaped shows state
// 'X', or, caught a moment later, a zombie whose parent is 0 (as for a
// parent outside this namespace) but whose group is -1, which no process
// that still has its numbers shows. Async-signal-safe.
static pid_t parent_of(pid_t pid) {
  char path[32] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t v = pid; v > 0 && n < (int)sizeof digits; v /= 10) digits[n++] = (char)('0' + v % 10);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  const char* tail = "/stat";
  while (*tail) path[at++] = *tail++;
  path[at] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t got;
  do {
    got = read(fd, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  close(fd);
  // "pid (name) state ppid pgrp ...": the name may hold anything, ')'
  // included; the fields follow its last ')'.
  ssize_t close_at = -1;
  for (ssize_t i = 0; i < got; ++i) {
    if (buf[i] == ')') close_at = i;
  }
  if (close_at < 0 || close_at + 4 >= got) return -1;
  const char state = buf[close_at + 2];
  if (state == 'X') return -1;
  ssize_t i = close_at + 4;
  pid_t parent = 0;
  int any = 0;
  for (; i < got && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    parent = parent * 10 + (buf[i] - '0');
    any = 1;
  }
  if (!any) return -1;
  if (parent == 0 && state == 'Z' && i + 2 < got && buf[i] == ' ' && buf[i + 1] == '-') return -1;
  return parent;
}

// Whether a signal asks the supervisor itself, from outside what it runs:
// the kernel's (a terminal's Ctrl-C or hangup), its owner's, or one of any
// process that is not below it. One that a process below it sent, to the
// group they share say, is theirs. A sender that has ended and was reaped
// by a parent below could no longer be told by its line of parents: those
// it reaped itself are known, and one nobody can tell is taken for theirs,
// as a signal that asks for nothing more than what it already did.
// Async-signal-safe.
static int from_outside(const siginfo_t* info) {
  // The kernel's, or a process's outside this one's namespace, which
  // shows as number 0.
  if (info == NULL || info->si_code > 0 || info->si_pid <= 0) return 1;
  const pid_t self = getpid();
  const pid_t sender = info->si_pid;
  if (sender == getppid()) return 1;
  if (sender == self || sender == g_program) return 0;
  for (int k = 0; k < kReapedKept; ++k) {
    if (g_reaped[k] == sender) return 0;
  }
  pid_t at = sender;
  pid_t up = parent_of(at);
  for (int hops = 0; hops < 4096; ++hops) {
    if (up < 0) return 0;  // gone: nobody can tell
    if (up == self) return 0;
    if (up <= 1) return 1;
    const pid_t next = parent_of(up);
    if (next < 0) {
      // `up` ended meanwhile, and `at` has another parent now.
      const pid_t again = parent_of(at);
      if (again == up) return 0;
      up = again;
      continue;
    }
    at = up;
    up = next;
  }
  return 1;
}

// Only what a process sent is passed on: one the kernel sent (a terminal's
// Ctrl-C, say) went to the program's group, the program included, already.
static void forward(int sig, siginfo_t* info, void* unused) {
  (void)unused;
  if (is_stop(sig) && !g_stopping && from_outside(info)) g_stopping = 1;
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

// Takes the status of a process reaped here: the program's goes to
// `status`, and signals are passed on to it no more.
static void took(pid_t reaped, int st, pid_t program, int* status, int* program_done) {
  note_reaped(reaped);
  if (reaped != program) return;
  *status = st;
  *program_done = 1;
  g_forward_to = 0;
}

// Kills each child of the supervisor, as /proc lists them now (zombies
// included); how many were listed, or -1 when there is no list.
static int kill_children(void) {
  const int fd = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  int listed = 0;
  pid_t pid = 0;
  int digits = 0;
  for (;;) {
    ssize_t n;
    do {
      n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    // A number may go on in the next read.
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        digits = 1;
        continue;
      }
      if (digits && pid > 0 && kill(pid, SIGKILL) == 0) ++listed;
      pid = 0;
      digits = 0;
    }
  }
  if (digits && pid > 0 && kill(pid, SIGKILL) == 0) ++listed;
  close(fd);
  return listed;
}

// Kills every process below the supervisor and reaps each, the program
// (whose status goes to `status`) and the orphans that came back to it.
// Killing a child hands its own children to the supervisor, which kills
// them in turn, until none is left. Each round waits for the end of all it
// killed before it lists the children again: the rounds are as many as
// the levels below, not as the processes, however many there are.
static void end_everything_below(pid_t program, int* status, int* program_done) {
  for (;;) {
    int killed = kill_children();
    if (killed < 0) {
      // No list of children here: the program at least, and the rest is waited for.
      if (!*program_done) kill(program, SIGKILL);
      killed = 1;
    }
    int st = 0;
    pid_t r;
    // Each one killed is a child of the supervisor, and so is reaped here.
    for (int left = killed; left > 0; --left) {
      do {
        r = waitpid(-1, &st, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return;  // ECHILD: nothing is left
      took(r, st, program, status, program_done);
    }
    while ((r = waitpid(-1, &st, WNOHANG)) > 0) took(r, st, program, status, program_done);
    if (r < 0 && errno == ECHILD) return;
    if (killed == 0) {
      // A child not listed yet: listed again after a moment.
      const struct timespec moment = {0, 1000000};
      nanosleep(&moment, NULL);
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
  g_program = program;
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
    while ((r = waitpid(-1, &st, WNOHANG)) > 0) took(r, st, program, &status, &program_done);
    struct pollfd p = {kDeath, POLLIN, 0};
    int n;
    if (program_done) {
      // The signals still waiting are taken, each told for a stop or not
      // by who sent it, before the stop is looked at.
      sigprocmask(SIG_SETMASK, &none, NULL);
      sigprocmask(SIG_SETMASK, &all, NULL);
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
    if (n > 0 || (program_done && g_stopping)) {
      end_everything_below(program, &status, &program_done);
      break;
    }
    if (program_done) break;
  }
  end_as(status);
  return 127;
}
