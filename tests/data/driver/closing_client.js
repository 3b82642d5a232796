// The workload of the closing recording, run by the MongoDB Node.js driver
// 6.x against modern_server.py (REPLY_DELAY_MS set): commands that fail
// (a refused login, an unknown command, the drop of a missing collection,
// an unknown aggregation stage), a few finds on pooled connections, then
// close() at once: the driver sends endSessions and closes its connections,
// and the server's replies arrive after the client's FIN.
'use strict';
const { MongoClient } = require('mongodb');
const port = process.argv[2] || '27117';

async function run() {
  const opts = { heartbeatFrequencyMS: 500, maxPoolSize: 4, authMechanism: 'SCRAM-SHA-256', appName: 'closing-recording' };
  const bad = new MongoClient(`mongodb://alice:wrong@127.0.0.1:${port}/?directConnection=true&serverSelectionTimeoutMS=2000`, opts);
  try { await bad.connect(); await bad.db('shop').command({ ping: 1 }); } catch (e) { /* AuthenticationFailed */ }
  await bad.close();

  const client = new MongoClient(`mongodb://alice:secret@127.0.0.1:${port}/?directConnection=true`, opts);
  await client.connect();
  const db = client.db('shop');
  const orders = db.collection('orders');
  await orders.insertMany([{ _id: 1, qty: 5 }, { _id: 2, qty: 7 }, { _id: 3, qty: 9 }]);
  try { await db.command({ frobnicate: 1 }); } catch (e) { /* CommandNotFound */ }
  try { await db.command({ drop: 'gone' }); } catch (e) { /* NamespaceNotFound */ }
  try { await orders.aggregate([{ $bogus: {} }]).toArray(); } catch (e) { /* unknown stage */ }
  const pooled = [];
  for (let i = 0; i < 8; i++) pooled.push(orders.find({ _id: i % 4 }).toArray());
  await Promise.all(pooled);
  await client.close();
}

run().catch(e => { console.error(e); process.exit(1); });
