"""A driver whose plan's answer is about 7 MB, which a worker sends inline:
its filter touches STARTED once it runs on the worker, then waits for
RELEASE (up to HANG seconds) before it returns. Prints "answered", or why the
plan failed. The worker's token comes in the environment (VELA_TOKEN), never
on the command line. A test or a bench suspends it meanwhile, so that the
worker sends the answer to a driver that reads nothing.

    python unread_answer_driver.py STARTED RELEASE ADDRESS HANG
"""

import os
import sys
import time

import vela

STARTED, RELEASE, ADDRESS, HANG = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])


class Large:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        if x[0][0] <= 0:
            return x
        open(STARTED, "w").close()
        deadline = time.monotonic() + HANG
        while not os.path.exists(RELEASE) and time.monotonic() < deadline:
            time.sleep(0.02)
        return [[0.123456789012345] * 1000] * 400


g = vela.Graph()
g.node(Large())
g.fit([[0.0]])
g.add_worker(ADDRESS, token=os.environ.pop("VELA_TOKEN"))
try:
    g.forward([[1.0]])
    print("answered", flush=True)
except RuntimeError as e:
    print(e, flush=True)
