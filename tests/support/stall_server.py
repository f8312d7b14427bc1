"""A TLS server on 127.0.0.1 that completes every handshake and then never
answers, for the store tests' stalled-transfer checks.

Uses the throw-away CA of s3_server.py. Prints one JSON line with "endpoint"
(host:port) and "ca_file", and holds its connections open until its standard
input closes, so it never outlives its starter.

    python stall_server.py --dir DIR
"""

import argparse
import json
import os
import socket
import ssl
import threading

from s3_server import make_certs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="directory for the certificates")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ca, cert, key = make_certs(args.dir)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def handshake(conn):
        try:
            held.append(tls.wrap_socket(conn, server_side=True))
        except (ssl.SSLError, OSError):
            conn.close()

    def serve():
        # Each handshake on a thread of its own: a connection that sends
        # nothing (another process's, on a shared machine) holds up no other.
        while True:
            conn, _ = listener.accept()
            conn.settimeout(30)
            threading.Thread(target=handshake, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    print(json.dumps({"endpoint": "127.0.0.1:%d" % listener.getsockname()[1], "ca_file": ca}), flush=True)
    while os.read(0, 4096):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
