/* One record of a start's report, written whole (a pipe write this small is
   never split) by the supervisor and by the program before its exec. Shared
   by the worker (C++) and the supervisor (C). */
#ifndef VELA_WORKER_START_REPORT_H
#define VELA_WORKER_START_REPORT_H

enum { VELA_START_PROGRAM = 0, VELA_START_FAILURE = 1 };

struct vela_start_report {
  int kind;  /* VELA_START_PROGRAM or VELA_START_FAILURE */
  int value; /* the program's number, or the errno of the step that failed */
};

#endif
