#!/usr/bin/python3
"""A small MongoDB server speaking the current wire protocol (OP_MSG,
maxWireVersion 17; OP_QUERY only for the first handshake), with
OP_COMPRESSED (snappy, zlib, zstd), SCRAM-SHA-256 and SCRAM-SHA-1 logins,
streaming (awaitable) hello, and an in-memory store: enough for a real
driver's workload to be recorded without a MongoDB installation.

    modern_server.py <port>

With REPLY_DELAY_MS set, the replies to endSessions wait that long (a
driver sends it and closes the connection at once: its FIN arrives before
the reply). With OPLOG set, every request it handles is logged there, one line each:
"<database> <command name in lower case>"; each streamed hello reply adds a
line "admin hello". With TLS_CERT and TLS_KEY set (PEM files), it speaks
TLS only, through Python's ssl module (the system's libssl): its event loop
reads and writes through memory BIOs, whole records at a time. With
THREADED set, each connection has a thread of its own that reads each
message's header in a call of its own and then its body, as mongod does
(with TLS, over socket BIOs); there HOST sets the address (127.0.0.1 by
default), EXTRA_PORT a second port served the same way, and while the file
PAUSE_FILE names exists, a message's body is not read after its header. Needs Debian's python3-pymongo (its bson),
python3-snappy and python3-zstandard.
"""
import asyncio
import base64
import datetime
import hashlib
import hmac
import os
import socket
import ssl
import struct
import sys
import threading
import time
import zlib

import bson
import snappy
import zstandard
from bson.codec_options import CodecOptions

USERS = {"alice": "secret"}
OPTS = CodecOptions(document_class=dict)
store = {}     # namespace -> list of documents
cursors = {}   # id -> [namespace, documents, position]
next_cursor = [7000]
next_id = [1]
oplog = open(os.environ["OPLOG"], "a", buffering=1) if os.environ.get("OPLOG") else None
lock = threading.Lock()  # the threaded server's connections share the store
COMPRESSORS = {"snappy": 1, "zlib": 2, "zstd": 3}


def log(db, name):
    if oplog:
        oplog.write(f"{db} {name.lower()}\n")


def coll(ns):
    return store.setdefault(ns, [])


class CommandError(Exception):
    def __init__(self, code, msg):
        super().__init__(msg)
        self.code, self.msg = code, msg


def matches(doc, query):
    for k, want in (query or {}).items():
        have = doc.get(k)
        if isinstance(want, dict) and want and all(x.startswith("$") for x in want):
            for op, v in want.items():
                if op == "$gt" and not (have is not None and have > v): return False
                elif op == "$gte" and not (have is not None and have >= v): return False
                elif op == "$lt" and not (have is not None and have < v): return False
                elif op == "$in" and have not in v: return False
                elif op not in ("$gt", "$gte", "$lt", "$in"):
                    raise CommandError(2, "unknown operator: " + op)
        elif have != want:
            return False
    return True


def apply(doc, update):
    if any(k.startswith("$") for k in update):
        for k, v in update.get("$set", {}).items(): doc[k] = v
        for k, v in update.get("$inc", {}).items(): doc[k] = doc.get(k, 0) + v
        return doc
    return dict({"_id": doc["_id"]}, **update)


def batch_of(ns, docs, size, first=True):
    size = size or 101
    out, rest = docs[:size], docs[size:]
    cid = 0
    if rest:
        cid = next_cursor[0]
        next_cursor[0] += 1
        cursors[cid] = [ns, rest]
    return {"cursor": {("firstBatch" if first else "nextBatch"): out, "id": bson.Int64(cid), "ns": ns}, "ok": 1.0}


def insert_docs(ns, docs, ordered):
    n, errors = 0, []
    for i, d in enumerate(docs):
        d.setdefault("_id", bson.ObjectId())
        if any(x["_id"] == d["_id"] for x in coll(ns)):
            errors.append({"index": i, "code": 11000,
                           "errmsg": f"E11000 duplicate key error collection: {ns} index: _id_ dup key: {{ _id: {d['_id']!r} }}"})
            if ordered:
                break
            continue
        coll(ns).append(d)
        n += 1
    out = {"n": n, "ok": 1.0}
    if errors:
        out["writeErrors"] = errors
    return out


class Scram:
    """The server side of SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, 7677)."""

    def __init__(self, mechanism, payload):
        self.sha256 = mechanism == "SCRAM-SHA-256"
        self.h = hashlib.sha256 if self.sha256 else hashlib.sha1
        first = payload.decode()
        self.first_bare = first[first.index(",", first.index(",") + 1) + 1:]
        attrs = dict(a.split("=", 1) for a in self.first_bare.split(","))
        self.user = attrs["n"].replace("=2C", ",").replace("=3D", "=")
        self.nonce = attrs["r"] + base64.b64encode(os.urandom(18)).decode()
        self.salt = os.urandom(16)
        self.iterations = 4096 if self.sha256 else 10000
        self.server_first = f"r={self.nonce},s={base64.b64encode(self.salt).decode()},i={self.iterations}"
        self.done = False

    def salted(self):
        pwd = USERS.get(self.user, "")
        if not self.sha256:  # SCRAM-SHA-1 hashes MongoDB's MONGODB-CR digest
            pwd = hashlib.md5(f"{self.user}:mongo:{pwd}".encode()).hexdigest()
        return hashlib.pbkdf2_hmac(self.h().name, pwd.encode(), self.salt, self.iterations)

    def final(self, payload):
        msg = payload.decode()
        without_proof, proof = msg.rsplit(",p=", 1)
        auth = f"{self.first_bare},{self.server_first},{without_proof}".encode()
        salted = self.salted()
        client_key = hmac.new(salted, b"Client Key", self.h).digest()
        stored = self.h(client_key).digest()
        signature = hmac.new(stored, auth, self.h).digest()
        given = base64.b64decode(proof)
        recovered = bytes(a ^ b for a, b in zip(given, signature))
        if self.user not in USERS or self.h(recovered).digest() != stored:
            raise CommandError(18, "Authentication failed.")
        server_key = hmac.new(salted, b"Server Key", self.h).digest()
        self.done = True
        return "v=" + base64.b64encode(hmac.new(server_key, auth, self.h).digest()).decode()


class Conn:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.compressor = None
        self.scram = None
        self.user = None

    def hello(self, cmd, db):
        out = {"helloOk": True, "isWritablePrimary": True, "ismaster": True,
               "topologyVersion": {"processId": bson.ObjectId(b"\x01" * 12), "counter": bson.Int64(0)},
               "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000, "maxWriteBatchSize": 100000,
               "localTime": datetime.datetime.now(tz=datetime.timezone.utc),
               "logicalSessionTimeoutMinutes": 30, "connectionId": 1,
               "minWireVersion": 0, "maxWireVersion": 17, "readOnly": False, "ok": 1.0}
        wanted = [c for c in cmd.get("compression", []) if c in COMPRESSORS]
        if wanted:
            self.compressor = wanted[0]
            out["compression"] = [wanted[0]]
        if "saslSupportedMechs" in cmd:
            out["saslSupportedMechs"] = ["SCRAM-SHA-256", "SCRAM-SHA-1"]
        spec = cmd.get("speculativeAuthenticate")
        if spec and "saslStart" in spec:
            try:
                r = self.command(spec.get("db", "admin"), spec)
                out["speculativeAuthenticate"] = r
            except CommandError:
                pass
        return out

    def command(self, db, cmd):
        name = next(iter(cmd))
        lower = name.lower()
        if lower in ("hello", "ismaster"):
            return self.hello(cmd, db)
        if lower in ("ping", "endsessions"):
            return {"ok": 1.0}
        if lower == "buildinfo":
            return {"version": "7.0.0", "versionArray": [7, 0, 0, 0], "ok": 1.0}
        if lower == "saslstart":
            self.scram = Scram(cmd["mechanism"], bytes(cmd["payload"]))
            return {"conversationId": 1, "done": False, "payload": bson.Binary(self.scram.server_first.encode()), "ok": 1.0}
        if lower == "saslcontinue":
            s = self.scram
            if s is None:
                raise CommandError(17, "No SASL session state found")
            if s.done:
                return {"conversationId": 1, "done": True, "payload": bson.Binary(b""), "ok": 1.0}
            v = s.final(bytes(cmd["payload"]))
            skip = True  # drivers since 4.4 skip the empty exchange
            return {"conversationId": 1, "done": skip, "payload": bson.Binary(v.encode()), "ok": 1.0}
        ns = f"{db}.{cmd[name]}" if isinstance(cmd[name], str) else None
        if lower == "insert":
            return insert_docs(ns, cmd.get("documents", []), cmd.get("ordered", True))
        if lower == "find":
            docs = [d for d in coll(ns) if matches(d, cmd.get("filter"))]
            for k, direction in reversed(list((cmd.get("sort") or {}).items())):
                docs.sort(key=lambda d: (d.get(k) is None, d.get(k)), reverse=direction < 0)
            docs = docs[cmd.get("skip", 0):]
            if cmd.get("limit"):
                docs = docs[:abs(cmd["limit"])]
            if cmd.get("projection"):
                keep = [k for k, v in cmd["projection"].items() if v]
                docs = [{k: d[k] for k in ["_id"] + keep if k in d} for d in docs]
            return batch_of(ns, docs, cmd.get("batchSize", 101) if not cmd.get("singleBatch") else len(docs) or 1)
        if lower == "getmore":
            cid = int(cmd[name])
            c = cursors.pop(cid, None)
            if c is None:
                raise CommandError(43, f"cursor id {cid} not found")
            return batch_of(c[0], c[1], cmd.get("batchSize", 101), first=False)
        if lower == "killcursors":
            for cid in cmd.get("cursors", []):
                cursors.pop(int(cid), None)
            return {"cursorsKilled": cmd.get("cursors", []), "cursorsNotFound": [], "ok": 1.0}
        if lower == "update":
            n = modified = 0
            upserted = []
            for i, u in enumerate(cmd.get("updates", [])):
                hit = [d for d in coll(ns) if matches(d, u["q"])]
                if not u.get("multi"):
                    hit = hit[:1]
                for d in hit:
                    coll(ns)[coll(ns).index(d)] = apply(d, u["u"])
                    n += 1
                    modified += 1
                if not hit and u.get("upsert"):
                    d = apply(dict({"_id": bson.ObjectId()}, **{k: v for k, v in u["q"].items() if not isinstance(v, dict)}), u["u"])
                    coll(ns).append(d)
                    upserted.append({"index": i, "_id": d["_id"]})
                    n += 1
            out = {"n": n, "nModified": modified, "ok": 1.0}
            if upserted:
                out["upserted"] = upserted
            return out
        if lower == "delete":
            n = 0
            for dl in cmd.get("deletes", []):
                hit = [d for d in coll(ns) if matches(d, dl["q"])]
                if dl.get("limit"):
                    hit = hit[:1]
                for d in hit:
                    coll(ns).remove(d)
                    n += 1
            return {"n": n, "ok": 1.0}
        if lower == "aggregate":
            docs = coll(ns)
            for stage in cmd.get("pipeline", []):
                if next(iter(stage)) not in ("$match", "$group"):
                    raise CommandError(40324, f"Unrecognized pipeline stage name: '{next(iter(stage))}'")
                if "$match" in stage:
                    docs = [d for d in docs if matches(d, stage["$match"])]
                if "$group" in stage:  # counts only
                    docs = [{"_id": stage["$group"].get("_id"), "n": len(docs)}]
            return batch_of(ns, docs, (cmd.get("cursor") or {}).get("batchSize", 101))
        if lower == "count":
            return {"n": len([d for d in coll(ns) if matches(d, cmd.get("query"))]), "ok": 1.0}
        if lower == "distinct":
            vals = []
            for d in coll(ns):
                if matches(d, cmd.get("query")) and d.get(cmd["key"]) not in vals:
                    vals.append(d.get(cmd["key"]))
            return {"values": vals, "ok": 1.0}
        if lower == "findandmodify":
            hit = [d for d in coll(ns) if matches(d, cmd.get("query"))][:1]
            if hit:
                i = coll(ns).index(hit[0])
                coll(ns)[i] = apply(hit[0], cmd["update"])
                value = coll(ns)[i] if cmd.get("new") else hit[0]
            else:
                value = None
            return {"lastErrorObject": {"n": len(hit), "updatedExisting": bool(hit)}, "value": value, "ok": 1.0}
        if lower == "createindexes":
            return {"numIndexesBefore": 1, "numIndexesAfter": 1 + len(cmd.get("indexes", [])), "createdCollectionAutomatically": False, "ok": 1.0}
        if lower == "drop":
            if ns not in store:
                raise CommandError(26, "ns not found")
            store.pop(ns, None)
            return {"ns": ns, "ok": 1.0}
        raise CommandError(59, f"no such command: '{name}'")

    def run(self, db, cmd):
        log(db, next(iter(cmd)))
        try:
            return self.command(db, cmd)
        except CommandError as e:
            return {"ok": 0.0, "errmsg": e.msg, "code": e.code, "codeName": {2: "BadValue", 18: "AuthenticationFailed", 26: "NamespaceNotFound", 43: "CursorNotFound",
                                                                         59: "CommandNotFound", 40324: "Location40324"}.get(e.code, "Error")}

    def send(self, op, rsp_to, payload, compress):
        rid = next_id[0]
        next_id[0] += 1
        if compress and self.compressor:
            data = {"snappy": snappy.compress, "zlib": zlib.compress,
                    "zstd": lambda p: zstandard.ZstdCompressor().compress(p)}[self.compressor](payload)
            payload = struct.pack("<iiB", op, len(payload), COMPRESSORS[self.compressor]) + data
            op = 2012
        self.writer.write(struct.pack("<iiii", 16 + len(payload), rid, rsp_to, op) + payload)
        return rid

    def reply_msg(self, rsp_to, doc, compress, more=False):
        return self.send(2013, rsp_to, struct.pack("<I", 2 if more else 0) + b"\x00" + bson.encode(doc), compress)

    async def stream_hello(self, rsp_to, cmd, compress):
        """An awaitable hello with exhaustAllowed: a reply each heartbeat,
        each announcing the next, until the client goes away."""
        wait = min(cmd.get("maxAwaitTimeMS", 500), 500) / 1000
        while not self.writer.is_closing():
            await asyncio.sleep(wait)
            if self.writer.is_closing():
                return
            log("admin", "hello")
            rsp_to = self.reply_msg(rsp_to, self.hello(cmd, "admin"), compress, more=True)
            try:
                await self.writer.drain()
            except ConnectionError:
                return

    def handle(self, head, body):
        """One request: runs it and writes its reply. Returns the command
        document of an awaitable hello whose replies are then streamed
        (after a first wait); "delay" for a reply to send after
        REPLY_DELAY_MS (reply_delayed); else None."""
        length, rid, _, op = struct.unpack("<iiii", head)
        compressed = op == 2012
        if compressed:
            op, size, cid = struct.unpack("<iiB", body[:9])
            data = body[9:]
            body = {0: lambda d: d, 1: snappy.uncompress, 2: zlib.decompress,
                    3: lambda d: zstandard.ZstdDecompressor().decompress(d, max_output_size=size)}[cid](data)
        self.compressed = compressed
        if op == 2004:  # OP_QUERY: the first handshake
            end = body.index(b"\x00", 4)
            ns = body[4:end].decode()
            q = bson.decode(body[end + 9:end + 9 + struct.unpack("<i", body[end + 9:end + 13])[0]], OPTS)
            if "$query" in q:
                q = q["$query"]
            r = self.run(ns.split(".")[0], q)
            self.send(1, rid, struct.pack("<iqii", 0, 0, 0, 1) + bson.encode(r), compressed)
            return None
        if op != 2013:
            return None
        flags = struct.unpack("<I", body[:4])[0]
        at, doc, seqs = 4, None, {}
        while at < len(body) - (4 if flags & 1 else 0):
            kind = body[at]
            at += 1
            if kind == 0:
                n = struct.unpack("<i", body[at:at + 4])[0]
                doc = bson.decode(body[at:at + n], OPTS)
                at += n
            else:
                size = struct.unpack("<i", body[at:at + 4])[0]
                end = body.index(b"\x00", at + 4)
                ident = body[at + 4:end].decode()
                seqs[ident] = list(bson.decode_all(body[end + 1:at + size], OPTS))
                at += size
        doc.update(seqs)
        db = doc.pop("$db", "admin")
        for k in ("lsid", "$clusterTime", "$readPreference", "txnNumber", "apiVersion"):
            doc.pop(k, None)
        r = self.run(db, doc)
        if flags & 2:  # moreToCome: no reply
            return None
        first = next(iter(doc)).lower()
        if first in ("hello", "ismaster") and flags & (1 << 16) and "topologyVersion" in doc:
            self.stream_rid, self.stream_reply = rid, r
            return doc
        if first == "endsessions" and os.environ.get("REPLY_DELAY_MS"):
            self.delayed = (rid, r)
            return "delay"
        self.reply_msg(rid, r, compressed)
        return None

    def reply_delayed(self):
        rid, r = self.delayed
        self.reply_msg(rid, r, self.compressed)

    async def serve(self):
        try:
            while True:
                head = await self.reader.readexactly(16)
                length = struct.unpack("<i", head[:4])[0]
                body = await self.reader.readexactly(length - 16)
                hello = self.handle(head, body)
                if hello == "delay":
                    await asyncio.sleep(int(os.environ["REPLY_DELAY_MS"]) / 1000)
                    self.reply_delayed()
                elif hello is not None:
                    # Awaitable hello: the first reply after a wait, then streamed.
                    await asyncio.sleep(min(hello.get("maxAwaitTimeMS", 500), 500) / 1000)
                    rid2 = self.reply_msg(self.stream_rid, self.stream_reply, self.compressed, more=True)
                    asyncio.ensure_future(self.stream_hello(rid2, hello, self.compressed))
                    continue
                await self.writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.writer.close()


class SocketWriter:
    """The writer side of a blocking socket, as Conn writes to it."""

    def __init__(self, sock):
        self.sock, self.lock, self.closed = sock, threading.Lock(), False

    def write(self, data):
        with self.lock:
            self.sock.sendall(data)

    def is_closing(self):
        return self.closed


def read_exactly(sock, n):
    """n bytes in as many reads as they take (each one SSL_read of at most
    what is asked); None at the end of the stream."""
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return bytes(out)


def serve_threaded(sock):
    """One connection on a thread of its own, as mongod serves it: the
    header of each message read in a call of its own, then its body."""
    writer = SocketWriter(sock)
    conn = Conn(None, writer)
    try:
        while True:
            head = read_exactly(sock, 16)
            if head is None:
                return
            while os.environ.get("PAUSE_FILE") and os.path.exists(os.environ["PAUSE_FILE"]):
                time.sleep(0.02)
            body = read_exactly(sock, struct.unpack("<i", head[:4])[0] - 16)
            if body is None:
                return
            with lock:
                hello = conn.handle(head, body)
            if hello == "delay":
                time.sleep(int(os.environ["REPLY_DELAY_MS"]) / 1000)
                with lock:
                    conn.reply_delayed()
            elif hello is not None:
                wait = min(hello.get("maxAwaitTimeMS", 500), 500) / 1000
                time.sleep(wait)
                with lock:
                    rid = conn.reply_msg(conn.stream_rid, conn.stream_reply, conn.compressed, more=True)
                # Streamed on: the client sends nothing more on this connection.
                while True:
                    time.sleep(wait)
                    with lock:
                        log("admin", "hello")
                        rid = conn.reply_msg(rid, conn.hello(hello, "admin"), conn.compressed, more=True)
    except (ConnectionError, OSError, ssl.SSLError):
        pass
    finally:
        writer.closed = True
        try:
            sock.close()
        except OSError:
            pass


def accept_threaded(listener, context):
    while True:
        raw, _ = listener.accept()
        try:
            sock = context.wrap_socket(raw, server_side=True) if context else raw
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        threading.Thread(target=serve_threaded, args=(sock,), daemon=True).start()


def main_threaded(port, context):
    host = os.environ.get("HOST", "127.0.0.1")
    if os.environ.get("EXTRA_PORT"):
        extra = socket.create_server((host, int(os.environ["EXTRA_PORT"])))
        threading.Thread(target=accept_threaded, args=(extra, context), daemon=True).start()
    accept_threaded(socket.create_server((host, port)), context)


def tls_context():
    if not os.environ.get("TLS_CERT"):
        return None
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.environ["TLS_CERT"], os.environ["TLS_KEY"])
    return context


async def main(port):
    context = tls_context()
    server = await asyncio.start_server(lambda r, w: Conn(r, w).serve(), "127.0.0.1", port,
                                        ssl=context)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    if os.environ.get("THREADED"):
        main_threaded(int(sys.argv[1]), tls_context())
    else:
        asyncio.run(main(int(sys.argv[1])))
