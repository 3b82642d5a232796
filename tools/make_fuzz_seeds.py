#!/usr/bin/python3
"""Writes the fuzz seeds of the command-era messages: OP_MSG (body, document
sequence, checksum, moreToCome), OP_COMPRESSED with each compressor,
OP_COMMAND and OP_COMMANDREPLY, as single messages (getmsg_fuzz) and as a
request/reply conversation in the connection target's chunk format
(conn_fuzz). Needs Debian's python3-pymongo, python3-snappy and
python3-zstandard.

    tools/make_fuzz_seeds.py [tests/data/fuzz]
"""
import os
import struct
import sys
import zlib

import bson
import snappy
import zstandard

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "tests", "data", "fuzz")


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


def header(length, req, rsp, op):
    return struct.pack("<iiii", length, req, rsp, op)


def op_msg(req, rsp, flags, body, seqs=(), checksum=False):
    payload = struct.pack("<I", flags | (1 if checksum else 0)) + b"\x00" + bson.encode(body)
    for ident, docs in seqs:
        sec = ident.encode() + b"\x00" + b"".join(bson.encode(d) for d in docs)
        payload += b"\x01" + struct.pack("<i", len(sec) + 4) + sec
    extra = 4 if checksum else 0
    msg = header(16 + len(payload) + extra, req, rsp, 2013) + payload
    if checksum:
        msg += struct.pack("<I", crc32c(msg))
    return msg


def compressed(msg, compressor):
    req, rsp, op = struct.unpack("<iii", msg[4:16])
    payload = msg[16:]
    data = {0: lambda p: p, 1: snappy.compress, 2: zlib.compress,
            3: lambda p: zstandard.ZstdCompressor().compress(p)}[compressor](payload)
    body = struct.pack("<iiB", op, len(payload), compressor) + data
    return header(16 + len(body), req, rsp, 2012) + body


def op_command(req, db, name, args, meta):
    payload = db.encode() + b"\x00" + name.encode() + b"\x00" + bson.encode(args) + bson.encode(meta)
    return header(16 + len(payload), req, 0, 2010) + payload


def op_command_reply(req, rsp, reply, meta):
    payload = bson.encode(reply) + bson.encode(meta)
    return header(16 + len(payload), req, rsp, 2011) + payload


session = {"lsid": {"id": bson.Binary(b"\x07" * 16, 4)},
           "$clusterTime": {"clusterTime": bson.Timestamp(1765843200, 1),
                            "signature": {"hash": bson.Binary(b"\x00" * 20), "keyId": bson.Int64(0)}},
           "$db": "test"}
find = dict({"find": "people", "filter": {"age": {"$gt": 30}}, "sort": {"name": 1}, "limit": 10}, **session)
cursor = {"cursor": {"firstBatch": [{"_id": 1, "age": 40}], "id": bson.Int64(55), "ns": "test.people"}, "ok": 1.0}
more = {"cursor": {"nextBatch": [{"_id": 2, "age": 41}], "id": bson.Int64(0), "ns": "test.people"}, "ok": 1.0}
insert = dict({"insert": "people", "ordered": True}, **session)
docs = [{"_id": i, "name": "x" * 5} for i in range(3)]
dup = {"n": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key"}], "ok": 1.0}
sasl = {"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": bson.Binary(b"n,,n=alice,r=abc"), "$db": "admin"}
sasl_reply = {"conversationId": 1, "done": True, "payload": bson.Binary(b"v=x"), "ok": 1.0}

singles = {
    "seed-opmsg-find": op_msg(1, 0, 0, find),
    "seed-opmsg-reply": op_msg(2, 1, 0, cursor),
    "seed-opmsg-sequence-checksum": op_msg(3, 0, 0, insert, [("documents", docs)], checksum=True),
    "seed-opmsg-exhaust-reply": op_msg(4, 2, 2, more),
    "seed-compressed-noop": compressed(op_msg(5, 0, 0, find), 0),
    "seed-compressed-snappy": compressed(op_msg(6, 0, 0, find), 1),
    "seed-compressed-zlib": compressed(op_msg(7, 2, 0, cursor), 2),
    "seed-compressed-zstd": compressed(op_msg(8, 0, 0, insert, [("documents", docs)]), 3),
    "seed-opcommand": op_command(9, "test", "count", {"count": "people", "query": {}}, {}),
    "seed-opcommandreply": op_command_reply(10, 9, {"n": 4, "ok": 1.0}, {}),
}
os.makedirs(os.path.join(out, "getmsg_fuzz"), exist_ok=True)
for name, data in singles.items():
    with open(os.path.join(out, "getmsg_fuzz", name), "wb") as f:
        f.write(data)

# A conversation for the connection target: chunks of (control, length,
# bytes); control bit 0 set for the client's direction.
conversation = [
    (True, op_msg(1, 0, 0, sasl)), (False, op_msg(100, 1, 0, sasl_reply)),
    (True, compressed(op_msg(2, 0, 0, find), 2)), (False, compressed(op_msg(101, 2, 0, cursor), 2)),
    (True, op_msg(3, 0, 1 << 16, dict({"getMore": bson.Int64(55), "collection": "people"}, **session))),
    (False, op_msg(102, 3, 2, more)), (False, op_msg(103, 102, 0, more)),
    (True, op_msg(4, 0, 0, insert, [("documents", docs)], checksum=True)), (False, op_msg(104, 4, 0, dup)),
    (True, op_msg(5, 0, 2, insert, [("documents", docs[:1])])),
    (True, op_command(6, "test", "count", {"count": "people", "query": {}}, {})),
    (False, op_command_reply(105, 6, {"n": 4, "ok": 1.0}, {})),
]
chunks = b""
for is_request, msg in conversation:
    for at in range(0, len(msg), 200):
        part = msg[at:at + 200]
        chunks += bytes([1 if is_request else 0, len(part)]) + part
os.makedirs(os.path.join(out, "conn_fuzz"), exist_ok=True)
with open(os.path.join(out, "conn_fuzz", "seed-opmsg-conversation"), "wb") as f:
    f.write(chunks)
print("wrote", len(singles), "getmsg seeds and a conversation under", out)
