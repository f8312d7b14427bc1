"""A local S3-compatible server over TLS, for the store tests and benchmark.

Makes a throw-away CA and a certificate for 127.0.0.1 with the openssl
command, serves moto's S3 on 127.0.0.1 on a free port with that certificate,
creates an IAM user whose access key may use S3 and the buckets asked for,
and then turns signature checking on: from then on every request must be
signed with that key. Prints one JSON line with "endpoint" (host:port),
"ca_file", "access_key" and "secret_key", and serves until SIGTERM or SIGINT
or until its standard input closes, so it never outlives its starter.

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

    import boto3
    from moto import settings
    from moto.core.authorization import ActionAuthenticatorMixin
    from moto.moto_server.werkzeug_app import DomainDispatcherApplication, MotoRequestHandler, create_backend_app
    from werkzeug.serving import make_server

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    moto_app = DomainDispatcherApplication(create_backend_app)

    # Like S3 itself, refuse a signature scope without a region name (moto
    # alone would accept it).
    def app(environ, start_response):
        auth = environ.get("HTTP_AUTHORIZATION", "")
        if "Credential=" in auth:
            scope = auth.split("Credential=", 1)[1].split(",", 1)[0].split("/")
            if len(scope) != 5 or not scope[2]:
                start_response("400 Bad Request", [("Content-Type", "application/xml")])
                return [b"<Error><Code>AuthorizationHeaderMalformed</Code>"
                        b"<Message>the region in the credential scope is empty</Message></Error>"]
        return moto_app(environ, start_response)

    server = make_server("127.0.0.1", 0, app, threaded=True, request_handler=MotoRequestHandler, ssl_context=tls)
    endpoint = "127.0.0.1:%d" % server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    setup = dict(endpoint_url="https://" + endpoint, verify=ca, region_name="us-east-1",
                 aws_access_key_id="setup", aws_secret_access_key="setup")
    iam = boto3.client("iam", **setup)
    iam.create_user(UserName="vela")
    iam.put_user_policy(UserName="vela", PolicyName="s3", PolicyDocument=json.dumps({
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
    access = iam.create_access_key(UserName="vela")["AccessKey"]
    s3 = boto3.client("s3", **setup)
    for b in args.bucket:
        s3.create_bucket(Bucket=b)
    settings.INITIAL_NO_AUTH_ACTION_COUNT = 0
    ActionAuthenticatorMixin.request_count = 0

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    def watch_stdin():
        while os.read(0, 4096):
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(json.dumps({"endpoint": endpoint, "ca_file": ca, "access_key": access["AccessKeyId"],
                      "secret_key": access["SecretAccessKey"]}), flush=True)
    stop.wait()
    server.shutdown()
    # The stdin watcher may still be blocked in its read; skip finalisation.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
