#!/usr/bin/env python3
"""Loopback MongoDB-wire load at a fixed rate, for live-capture figures.

    live_load.py PORT RATE SECONDS [CONNECTIONS]

A server on 127.0.0.1:PORT answers every OP_QUERY with a one-document
OP_REPLY; CONNECTIONS clients (8 by default) send finds in small batches
every 10 ms so that RATE requests a second go out in all, for SECONDS. Prints
the requests sent and answered. Loopback only; it stops by itself.
"""
import asyncio
import struct
import sys

PORT, RATE, SECONDS = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
CONNS = int(sys.argv[4]) if len(sys.argv) > 4 else 8


def bson_doc(pairs):
    body = b""
    for k, v in pairs:
        if isinstance(v, int):
            body += b"\x10" + k.encode() + b"\x00" + struct.pack("<i", v)
        else:
            s = v.encode() + b"\x00"
            body += b"\x02" + k.encode() + b"\x00" + struct.pack("<i", len(s)) + s
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def op_query(rid, ns, doc):
    payload = struct.pack("<i", 0) + ns.encode() + b"\x00" + struct.pack("<ii", 0, 1) + doc
    return struct.pack("<iiii", 16 + len(payload), rid, 0, 2004) + payload


REPLY_DOC = bson_doc([("status", "A"), ("qty", 7)])


def op_reply(rid, rsp_to):
    payload = struct.pack("<iqii", 0, 0, 0, 1) + REPLY_DOC
    return struct.pack("<iiii", 16 + len(payload), rid, rsp_to, 1) + payload


answered = 0


async def serve(reader, writer):
    global answered
    buf = b""
    try:
        while True:
            data = await reader.read(1 << 16)
            if not data:
                break
            buf += data
            out = []
            while len(buf) >= 16:
                n, rid = struct.unpack("<ii", buf[:8])
                if len(buf) < n:
                    break
                buf = buf[n:]
                out.append(op_reply(rid + 1, rid))
            answered += len(out)
            writer.write(b"".join(out))
            await writer.drain()
    finally:
        writer.close()


async def client(k, per_tick, stop):
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
    rid = k * 100000000 + 1
    sent = 0
    loop = asyncio.get_running_loop()
    nxt = loop.time()

    async def drain():
        while True:
            if not await reader.read(1 << 16):
                return
    r = asyncio.ensure_future(drain())
    while loop.time() < stop:
        batch = []
        for _ in range(per_tick):
            batch.append(op_query(rid, "shop.orders", bson_doc([("status", "A"), ("n", rid % 1000)])))
            rid += 2
        writer.write(b"".join(batch))
        await writer.drain()
        sent += per_tick
        nxt += 0.01
        await asyncio.sleep(max(0, nxt - loop.time()))
    await asyncio.sleep(0.3)
    writer.close()
    r.cancel()
    return sent


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", PORT)
    loop = asyncio.get_running_loop()
    stop = loop.time() + SECONDS
    per_tick = max(1, RATE // 100 // CONNS)
    sent = await asyncio.gather(*(client(k, per_tick, stop) for k in range(CONNS)))
    server.close()
    print(f"sent {sum(sent)} answered {answered} in {SECONDS:g} s")


asyncio.run(main())
