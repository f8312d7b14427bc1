"""What every test of this suite shares: the math libraries' thread counts."""

import os

# The results do not depend on how many threads the math libraries use, and
# OpenMP's threads spin while they wait: on a busy machine a fit with one
# per core stretches from seconds to many minutes. One each, unless the run
# chose otherwise; workers and their children inherit it.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
             "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
