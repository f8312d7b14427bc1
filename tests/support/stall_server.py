"""A TLS server on 127.0.0.1 that completes every handshake and then never
answers, for the store tests' stalled-transfer checks. With --trickle it
reads each request instead and answers "200 OK" with a large length, then
sends the body two bytes a second (a HEAD, which gets no body, gets its
answer's head that way).

With --plain it speaks plain HTTP instead, as a worker's routes do.

Uses the throw-away CA of s3_server.py. Prints one JSON line with "endpoint"
(host:port) and "ca_file", and holds its connections open until its standard
input closes, so it never outlives its starter.

    python stall_server.py --dir DIR [--trickle] [--plain]
"""

import argparse
import itertools
import json
import os
import socket
import ssl
import threading
import time

from s3_server import HANDSHAKE_SECONDS, handshake, make_certs

# What a request may send before it is answered (or dropped).
MAX_HEAD = 64 * 1024
MAX_BODY = 16 * 1024 * 1024
# The length of every answer's body.
LENGTH = 100 * 1000 * 1000


def read_request(conn):
    """Reads one request's head and body; its method, or None when the peer
    sent no whole request within the bounds."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk or len(data) > MAX_HEAD:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length > MAX_BODY:
        return None
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        body += chunk
    return head.split(b" ", 1)[0]


def trickle(conn):
    method = read_request(conn)
    if method is None:
        return
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % LENGTH
    if method == b"HEAD":
        chunks = (head[i:i + 2] for i in range(0, len(head), 2))
    else:
        conn.sendall(head)
        chunks = itertools.repeat(b"..", LENGTH // 2)
    for chunk in chunks:
        conn.sendall(chunk)
        time.sleep(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="directory for the certificates")
    ap.add_argument("--trickle", action="store_true", help="answer each request two bytes a second")
    ap.add_argument("--plain", action="store_true", help="plain HTTP, without TLS")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ca, cert, key = make_certs(args.dir)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def handle(conn):
        try:
            if not args.plain:
                conn = handshake(tls, conn)
            held.append(conn)
            if args.trickle:
                trickle(conn)
        except (ssl.SSLError, OSError, ValueError):
            conn.close()

    def serve():
        # Each handshake on a thread of its own: a connection that sends
        # nothing (another process's, on a shared machine) holds up no other.
        # Without TLS, a request has as long as a handshake would have.
        while True:
            conn, _ = listener.accept()
            conn.settimeout(HANDSHAKE_SECONDS)
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    print(json.dumps({"endpoint": "127.0.0.1:%d" % listener.getsockname()[1], "ca_file": ca}), flush=True)
    while os.read(0, 4096):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
