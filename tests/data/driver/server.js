// A small MongoDB server speaking the legacy wire protocol (maxWireVersion 0,
// or MAX_WIRE from the environment) from an in-memory store, so that a real
// driver can be recorded without a MongoDB installation. Only what the
// recordings' workloads need: legacy writes answered through getlasterror
// (with wnote and jnote when w or j is asked for), the insert command, and
// queries with the Exhaust flag answered by a stream of replies.
'use strict';
const net = require('net');
const crypto = require('crypto');
const BSON = require('bson');
const bson = new BSON();
const Long = BSON.Long;

const USERS = { alice: 'secret' };
const store = {};      // namespace -> documents
const cursors = {};    // id -> { docs, pos }
let nextCursor = 7000;
let nextReqId = 1;

function md5(s) { return crypto.createHash('md5').update(s).digest('hex'); }
function cstring(buf, at) { const end = buf.indexOf(0, at); return [buf.toString('utf8', at, end), end + 1]; }
function docAt(buf, at) { const len = buf.readInt32LE(at); return [bson.deserialize(buf.slice(at, at + len), { promoteLongs: false }), at + len]; }

// Sends a reply; its request id.
function reply(sock, rspTo, docs, flags, cursorId) {
  const bodies = docs.map(d => bson.serialize(d));
  const header = Buffer.alloc(36);
  const total = 36 + bodies.reduce((n, b) => n + b.length, 0);
  header.writeInt32LE(total, 0);
  const id = nextReqId++;
  header.writeInt32LE(id, 4);
  header.writeInt32LE(rspTo, 8);
  header.writeInt32LE(1, 12);
  header.writeInt32LE(flags || 0, 16);
  const c = cursorId || Long.ZERO;
  header.writeInt32LE(c.getLowBits(), 20);
  header.writeInt32LE(c.getHighBits(), 24);
  header.writeInt32LE(0, 28);
  header.writeInt32LE(docs.length, 32);
  sock.write(Buffer.concat([header, ...bodies]));
  return id;
}

class BadQuery extends Error {}

function matches(doc, query) {
  for (const k of Object.keys(query)) {
    const want = query[k];
    const have = doc[k];
    if (want && typeof want === 'object' && !Array.isArray(want) && Object.keys(want).some(x => x[0] === '$')) {
      for (const op of Object.keys(want)) {
        const v = want[op];
        if (op === '$gt') { if (!(have > v)) return false; }
        else if (op === '$gte') { if (!(have >= v)) return false; }
        else if (op === '$lt') { if (!(have < v)) return false; }
        else if (op === '$in') { if (!v.includes(have)) return false; }
        else throw new BadQuery('unknown operator: ' + op);
      }
    } else if (String(have) !== String(want)) {
      return false;
    }
  }
  return true;
}

function apply(doc, update) {
  if (Object.keys(update).some(k => k[0] === '$')) {
    for (const [k, v] of Object.entries(update.$set || {})) doc[k] = v;
    for (const [k, v] of Object.entries(update.$inc || {})) doc[k] = (doc[k] || 0) + v;
    return doc;
  }
  return Object.assign({ _id: doc._id }, update);
}

function coll(ns) { return store[ns] || (store[ns] = []); }

function command(state, db, cmd) {
  const name = Object.keys(cmd)[0];
  const lower = name.toLowerCase();
  if (lower === 'ismaster') {
    return { ismaster: true, maxBsonObjectSize: 16777216, maxMessageSizeBytes: 48000000,
             maxWriteBatchSize: 1000, localTime: new Date(), maxWireVersion: Number(process.env.MAX_WIRE || 0),
             minWireVersion: 0, ok: 1 };
  }
  if (lower === 'getnonce') { state.nonce = crypto.randomBytes(8).toString('hex'); return { nonce: state.nonce, ok: 1 }; }
  if (lower === 'authenticate') {
    const pwd = USERS[cmd.user];
    const key = pwd && md5(state.nonce + cmd.user + md5(cmd.user + ':mongo:' + pwd));
    if (key && key === cmd.key) return { dbname: db, user: cmd.user, ok: 1 };
    return { ok: 0, errmsg: 'auth failed', code: 18 };
  }
  if (lower === 'getlasterror') {
    const e = Object.assign({ connectionId: 1 }, state.lastError || { n: 0, err: null }, { ok: 1 });
    state.lastError = null;
    if (cmd.j) e.jnote = 'journaling not enabled on this server';
    if (typeof cmd.w === 'number' && cmd.w > 1) e.wnote = 'no replication has been enabled, so w=' + cmd.w + " won't work";
    return e;
  }
  if (lower === 'insert') {
    const ns = db + '.' + cmd[name];
    let n = 0;
    const writeErrors = [];
    for (const [i, d] of (cmd.documents || []).entries()) {
      if (coll(ns).some(x => String(x._id) === String(d._id))) {
        writeErrors.push({ index: i, code: 11000, errmsg: 'E11000 duplicate key error index: ' + ns + '.$_id_' });
        if (cmd.ordered !== false) break;
        continue;
      }
      coll(ns).push(d);
      n++;
    }
    return writeErrors.length ? { n, writeErrors, ok: 1 } : { n, ok: 1 };
  }
  if (lower === 'count') { const q = cmd.query || {}; return { n: coll(db + '.' + cmd[name]).filter(d => matches(d, q)).length, ok: 1 }; }
  if (lower === 'distinct') { const vals = [...new Set(coll(db + '.' + cmd[name]).map(d => d[cmd.key]))]; return { values: vals, ok: 1 }; }
  if (lower === 'aggregate') {
    let docs = coll(db + '.' + cmd[name]);
    for (const stage of cmd.pipeline) if (stage.$match) docs = docs.filter(d => matches(d, stage.$match));
    return { result: docs.slice(0, 10), ok: 1 };
  }
  if (lower === 'findandmodify') {
    const docs = coll(db + '.' + cmd[name]);
    const d = docs.find(x => matches(x, cmd.query || {}));
    if (d) apply(d, cmd.update);
    return { value: d || null, lastErrorObject: { updatedExisting: !!d, n: d ? 1 : 0 }, ok: 1 };
  }
  if (lower === 'ping') return { ok: 1 };
  return { ok: 0, errmsg: 'no such cmd: ' + name, code: 59, 'bad cmd': cmd };
}

// With OPLOG set, every request the server handles is logged there, one line
// each: the opcode's name and, for queries, the namespace and the command.
const oplog = process.env.OPLOG ? require('fs').openSync(process.env.OPLOG, 'a') : null;
const OPNAMES = { 2001: 'update', 2002: 'insert', 2004: 'query', 2005: 'getmore', 2006: 'delete', 2007: 'killcursors' };
function logOp(msg) {
  if (oplog === null) return;
  const op = msg.readInt32LE(12);
  let line = OPNAMES[op] || String(op);
  if (op === 2004) {
    const [ns, at] = cstring(msg, 20);
    const [query] = docAt(msg, at + 8);
    line += ' ' + ns + (ns.endsWith('.$cmd') ? ' ' + Object.keys(query)[0].toLowerCase() : '');
  }
  require('fs').writeSync(oplog, line + '\n');
}

function handle(sock, state, msg) {
  logOp(msg);
  const reqId = msg.readInt32LE(4);
  const op = msg.readInt32LE(12);
  if (op === 2004) {  // OP_QUERY
    const qflags = msg.readInt32LE(16);
    let [ns, at] = cstring(msg, 20);
    const nReturn = msg.readInt32LE(at + 4);
    let [query] = docAt(msg, at + 8);
    const [db, ...rest] = ns.split('.');
    const collName = rest.join('.');
    if (collName === '$cmd') return reply(sock, reqId, [command(state, db, query)]);
    if (query.$query) query = query.$query;
    let docs;
    try {
      docs = coll(ns).filter(d => matches(d, query));
    } catch (e) {
      if (!(e instanceof BadQuery)) throw e;
      return reply(sock, reqId, [{ $err: 'BadValue ' + e.message, code: 2 }], 2);
    }
    const batch = nReturn === 0 ? 101 : Math.abs(nReturn);
    if (qflags & 64) {
      // Exhaust: every batch at once, each reply answering the one before;
      // the last one's cursor is closed.
      const id = Long.fromNumber(nextCursor++);
      let to = reqId;
      for (let pos = 0; ; pos += batch) {
        const last = pos + batch >= docs.length;
        to = reply(sock, to, docs.slice(pos, pos + batch), 0, last ? Long.ZERO : id);
        if (last) return;
      }
    }
    const first = docs.slice(0, batch);
    let cursorId = Long.ZERO;
    if (docs.length > batch && nReturn >= 0) {
      cursorId = Long.fromNumber(nextCursor++);
      // Cursors on the "expiring" collection are forgotten at once, so the
      // next getMore finds none.
      if (collName !== 'expiring') cursors[cursorId.toString()] = { docs, pos: batch };
    }
    return reply(sock, reqId, first, 0, cursorId);
  }
  if (op === 2005) {  // OP_GET_MORE
    const [, at] = cstring(msg, 20);
    const nReturn = msg.readInt32LE(at);
    const id = new Long(msg.readInt32LE(at + 4), msg.readInt32LE(at + 8));
    const c = cursors[id.toString()];
    if (!c) return reply(sock, reqId, [], 1);  // CursorNotFound
    const n = nReturn > 0 ? nReturn : 101;
    const docs = c.docs.slice(c.pos, c.pos + n);
    c.pos += n;
    let out = id;
    if (c.pos >= c.docs.length) { delete cursors[id.toString()]; out = Long.ZERO; }
    return reply(sock, reqId, docs, 0, out);
  }
  if (op === 2007) {  // OP_KILL_CURSORS
    const n = msg.readInt32LE(20);
    for (let i = 0; i < n; i++) {
      const id = new Long(msg.readInt32LE(24 + 8 * i), msg.readInt32LE(28 + 8 * i));
      delete cursors[id.toString()];
    }
    return;
  }
  if (op === 2002) {  // OP_INSERT
    let [ns, at] = cstring(msg, 20);
    let n = 0;
    while (at < msg.length) {
      const [d, next] = docAt(msg, at);
      at = next;
      if (coll(ns).some(x => String(x._id) === String(d._id))) {
        state.lastError = { err: 'E11000 duplicate key error index: ' + ns + '.$_id_ dup key: { : ' + d._id + ' }', code: 11000, n: 0 };
        return;
      }
      coll(ns).push(d);
      n++;
    }
    state.lastError = { err: null, n: 0 };
    return;
  }
  if (op === 2001) {  // OP_UPDATE
    const [ns, at] = cstring(msg, 20);
    const flags = msg.readInt32LE(at);
    const [sel, at2] = docAt(msg, at + 4);
    const [upd] = docAt(msg, at2);
    const docs = coll(ns);
    let n = 0;
    for (let i = 0; i < docs.length; i++) {
      if (!matches(docs[i], sel)) continue;
      docs[i] = apply(docs[i], upd);
      n++;
      if (!(flags & 2)) break;
    }
    if (n === 0 && (flags & 1)) {
      const d = apply(Object.assign({ _id: sel._id || 'up' + nextReqId }, sel), upd);
      docs.push(d);
      state.lastError = { err: null, n: 1, updatedExisting: false, upserted: d._id };
    } else {
      state.lastError = { err: null, n: n, updatedExisting: n > 0 };
    }
    return;
  }
  if (op === 2006) {  // OP_DELETE
    const [ns, at] = cstring(msg, 20);
    const flags = msg.readInt32LE(at);
    const [sel] = docAt(msg, at + 4);
    const docs = coll(ns);
    let n = 0;
    for (let i = docs.length - 1; i >= 0; i--) {
      if (matches(docs[i], sel)) { docs.splice(i, 1); n++; if (flags & 1) break; }
    }
    state.lastError = { err: null, n: n };
    return;
  }
}

const port = Number(process.argv[2] || 27117);
net.createServer(sock => {
  const state = {};
  let buf = Buffer.alloc(0);
  sock.on('data', data => {
    buf = Buffer.concat([buf, data]);
    while (buf.length >= 4 && buf.length >= buf.readInt32LE(0)) {
      const len = buf.readInt32LE(0);
      handle(sock, state, buf.slice(0, len));
      buf = buf.slice(len);
    }
  });
  sock.on('error', () => {});
}).listen(port, '127.0.0.1', () => console.log('listening ' + port));
