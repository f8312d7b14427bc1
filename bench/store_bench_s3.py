"""Runs the store benchmark with the S3 part against the local test server.

Starts tests/support/s3_server.py (moto over TLS on 127.0.0.1 with a test
CA), runs the store_bench program (build it with -DVELA_BUILD_BENCH=ON) with
the server's address and credentials in its environment, then stops the
server.

    .venv/bin/python bench/store_bench_s3.py build/bench/bench/store_bench [benchmark flags]
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUCKET = "vela-bench"


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vela-s3-bench-") as d:
        server = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tests", "support", "s3_server.py"), "--dir", d,
             "--bucket", BUCKET],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = server.stdout.readline()
            if not line:
                raise SystemExit(f"bench failed: the S3 server exited with {server.wait(timeout=15)}")
            info = json.loads(line)
            env = dict(os.environ,
                       VELA_BENCH_S3_ENDPOINT=info["endpoint"], VELA_BENCH_S3_BUCKET=BUCKET,
                       VELA_BENCH_S3_CA_FILE=info["ca_file"], VELA_BENCH_S3_ACCESS_KEY=info["access_key"],
                       VELA_BENCH_S3_SECRET_KEY=info["secret_key"])
            code = subprocess.run([exe, *sys.argv[2:]], env=env).returncode
            if code != 0:
                raise SystemExit(f"bench failed: {os.path.basename(exe)} exited with status {code}")
        finally:
            server.terminate()
            try:
                server.wait(timeout=15)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(timeout=15)


if __name__ == "__main__":
    main()
