"""A local S3-compatible server over TLS, for the store tests and benchmark.

Makes a throw-away CA and a certificate for 127.0.0.1 with the openssl
command; creates, in moto's own objects in this process, an IAM user whose
access key may use S3 and the buckets asked for; and only then serves
moto's S3, and nothing else of moto, on 127.0.0.1 on a free port with that
certificate. Every request the port takes, from the first, must be signed
with that key: another local user reaches 127.0.0.1 too, and would
otherwise make keys of their own or read and write the buckets. Prints one
JSON line with "endpoint" (host:port), "ca_file", "access_key" and
"secret_key", and serves until SIGTERM or SIGINT or until its standard input
closes, so it never outlives its starter.

    python s3_server.py --dir DIR [--bucket NAME]...
"""

import argparse
import json
import logging
import os
import signal
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from hang_bound import HANG  # noqa: E402

# How long a connection may take over its TLS handshake: past every wait of
# the tests, so that a handshake slowed by a busy machine is never cut; one
# that never ends holds nothing but its own thread meanwhile.
HANDSHAKE_SECONDS = 2 * HANG


def handshake(tls, conn):
    """`conn`, a connection just accepted, once its TLS handshake is done,
    on the caller's thread and within HANDSHAKE_SECONDS."""
    conn.settimeout(HANDSHAKE_SECONDS)
    return tls.wrap_socket(conn, server_side=True)


def make_certs(d):
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, cert = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=vela test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca, cert, key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="directory for the certificates")
    ap.add_argument("--bucket", action="append", default=[])
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ca, cert, key = make_certs(args.dir)

    from moto import settings
    from moto.core import DEFAULT_ACCOUNT_ID
    from moto.iam.models import iam_backends
    from moto.moto_server.werkzeug_app import MotoRequestHandler, create_backend_app
    from moto.s3.models import s3_backends
    from werkzeug.serving import ThreadedWSGIServer

    # Signatures are checked from the first request on, and the set-up is
    # done here rather than over the port, so that no request is ever served
    # unsigned.
    settings.INITIAL_NO_AUTH_ACTION_COUNT = 0
    iam = iam_backends[DEFAULT_ACCOUNT_ID]["aws"]
    iam.create_user("us-east-1", "vela")
    iam.put_user_policy("vela", "s3", json.dumps({
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
    access = iam.create_access_key("vela")
    for b in args.bucket:
        s3_backends[DEFAULT_ACCOUNT_ID]["aws"].create_bucket(b, "us-east-1")

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    # S3 alone: moto's own routes under /moto-api (which reset its state,
    # turn the checks off or list every key) and some of its other services
    # answer unsigned requests.
    s3_app = create_backend_app("s3")

    # Like S3 itself, refuse a request without a signature (moto fails on
    # it with a traceback) and a signature scope without a region name (moto
    # alone would accept it).
    def app(environ, start_response):
        auth = environ.get("HTTP_AUTHORIZATION", "")
        if not auth:
            start_response("403 Forbidden", [("Content-Type", "application/xml")])
            return [b"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"]
        if "Credential=" in auth:
            scope = auth.split("Credential=", 1)[1].split(",", 1)[0].split("/")
            if len(scope) != 5 or not scope[2]:
                start_response("400 Bad Request", [("Content-Type", "application/xml")])
                return [b"<Error><Code>AuthorizationHeaderMalformed</Code>"
                        b"<Message>the region in the credential scope is empty</Message></Error>"]
        return s3_app(environ, start_response)

    class Server(ThreadedWSGIServer):
        """Each connection's TLS handshake on that connection's own thread,
        within a time limit: werkzeug's own TLS shakes hands inside
        accept(), on the one serving thread, where a connection that sends
        nothing (another process's) would hold up every other."""

        def finish_request(self, request, client_address):
            try:
                conn = handshake(tls, request)
            except (OSError, ValueError):
                return
            try:
                conn.settimeout(None)
                super().finish_request(conn, client_address)
            finally:
                self.shutdown_request(conn)

    server = Server("127.0.0.1", 0, app, MotoRequestHandler)
    # What werkzeug reads to tell its requests came over TLS (https).
    server.ssl_context = tls
    endpoint = "127.0.0.1:%d" % server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    def watch_stdin():
        while os.read(0, 4096):
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(json.dumps({"endpoint": endpoint, "ca_file": ca, "access_key": access.access_key_id,
                      "secret_key": access.secret_access_key}), flush=True)
    stop.wait()
    server.shutdown()
    # The stdin watcher may still be blocked in its read; skip finalisation.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
