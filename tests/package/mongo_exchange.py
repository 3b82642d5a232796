#!/usr/bin/env python3
"""Plays one MongoDB exchange on loopback, a few times: a server on PORT, a
client sending an OP_QUERY find on shop.users and the server answering with an
OP_REPLY of one document. Enough for a live capture to report one family.

usage: mongo_exchange.py PORT [ROUNDS] [PAUSE_SECONDS]
"""
import socket
import struct
import sys
import threading
import time

port = int(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
pause = float(sys.argv[3]) if len(sys.argv) > 3 else 0.2

EMPTY_DOC = struct.pack("<i", 5) + b"\x00"


def op_query(req_id):
    body = struct.pack("<i", 0) + b"shop.users\x00" + struct.pack("<ii", 0, 1) + EMPTY_DOC
    return struct.pack("<iiii", 16 + len(body), req_id, 0, 2004) + body


def op_reply(req_id, response_to):
    body = struct.pack("<iqii", 0, 0, 0, 1) + EMPTY_DOC
    return struct.pack("<iiii", 16 + len(body), req_id, response_to, 1) + body


def recv_message(conn):
    head = b""
    while len(head) < 16:
        chunk = conn.recv(16 - len(head))
        if not chunk:
            return None
        head += chunk
    length, req_id, _, _ = struct.unpack("<iiii", head)
    rest = b""
    while len(rest) < length - 16:
        rest += conn.recv(length - 16 - len(rest))
    return req_id


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(1)


def serve():
    conn, _ = server.accept()
    n = 0
    while True:
        req = recv_message(conn)
        if req is None:
            break
        n += 1
        conn.sendall(op_reply(1000 + n, req))
    conn.close()


t = threading.Thread(target=serve)
t.start()
client = socket.create_connection(("127.0.0.1", port))
for i in range(rounds):
    client.sendall(op_query(i + 1))
    recv_message(client)
    time.sleep(pause)
client.close()
t.join()
server.close()
