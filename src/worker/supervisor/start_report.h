/* What the worker (C++) and the supervisor (C) share: one record of a
   start's report, written whole (a pipe write this small is never split) by
   the supervisor and by the program before its exec, and the grace of a
   stop. */
#ifndef VELA_WORKER_START_REPORT_H
#define VELA_WORKER_START_REPORT_H

enum { VELA_START_PROGRAM = 0, VELA_START_FAILURE = 1 };

struct vela_start_report {
  int kind;  /* VELA_START_PROGRAM or VELA_START_FAILURE */
  int value; /* the program's number, or the errno of the step that failed */
};

/* How long a program asked to end (SIGTERM, say) has to do so before it is
   killed, with everything below it: the supervisor's own wait, and the
   worker's for what it ends. */
enum { VELA_STOP_GRACE_MS = 500 };

#endif
