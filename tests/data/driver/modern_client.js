// The workload of the modern-protocol recording, run by the MongoDB Node.js
// driver 6.x against modern_server.py: SCRAM-SHA-256 logins (one refused),
// writes of every kind, cursors with getMore rounds and an early close, a
// duplicate key, an unordered bulk write, unacknowledged writes, an unknown
// command and a pool of connections; once plain and once with zlib.
'use strict';
const { MongoClient } = require('mongodb');
const port = process.argv[2] || '27117';
const compressors = process.argv[3] ? [process.argv[3]] : undefined;

async function run(phase) {
  const opts = { heartbeatFrequencyMS: 500, maxPoolSize: 4, authMechanism: 'SCRAM-SHA-256' };
  if (compressors) opts.compressors = compressors;
  // A refused login.
  const bad = new MongoClient(`mongodb://alice:wrong@127.0.0.1:${port}/?directConnection=true&serverSelectionTimeoutMS=2000`, opts);
  try { await bad.connect(); await bad.db('shop').command({ ping: 1 }); } catch (e) { /* AuthenticationFailed */ }
  await bad.close();

  const client = new MongoClient(`mongodb://alice:secret@127.0.0.1:${port}/?directConnection=true`, opts);
  await client.connect();
  const db = client.db('shop');
  const people = db.collection('people' + phase);
  await people.insertOne({ _id: 1, name: 'ann', age: 31 });
  const many = [];
  for (let i = 2; i <= 2001; i++) many.push({ _id: i, name: 'p' + i, age: i % 90, tags: ['a', 'b'] });
  await people.insertMany(many);
  await people.insertOne({ _id: 'big', blob: 'x'.repeat(100 * 1024) });
  await people.find({ age: { $gt: 30 } }).sort({ name: 1 }).project({ name: 1 }).limit(10).toArray();
  await people.find({ age: { $lt: 20 } }).batchSize(10).limit(35).toArray();  // getMore rounds
  const early = people.find({ age: { $gte: 0 } }).batchSize(5);
  await early.next();
  await early.close();  // killCursors
  await people.updateOne({ _id: 5000 }, { $set: { name: 'new' } }, { upsert: true });
  await people.updateMany({ age: { $gt: 80 } }, { $inc: { age: 1 } });
  await people.deleteOne({ _id: 2 });
  await people.deleteMany({ age: { $lt: 3 } });
  await people.aggregate([{ $match: { age: { $gt: 50 } } }, { $group: { _id: null, n: { $sum: 1 } } }]).toArray();
  await db.command({ count: 'people' + phase, query: { age: { $gt: 10 } } });
  await people.distinct('age', { age: { $lt: 10 } });
  await people.findOneAndUpdate({ _id: 3 }, { $set: { name: 'three' } }, { returnDocument: 'after' });
  await people.createIndex({ name: 1 });
  try { await people.insertOne({ _id: 1, name: 'dup' }); } catch (e) { /* E11000 */ }
  try {
    await people.bulkWrite([
      { insertOne: { document: { _id: 1 } } },
      { insertOne: { document: { _id: 7001 } } },
      { insertOne: { document: { _id: 4 } } },
    ], { ordered: false });
  } catch (e) { /* two duplicate keys */ }
  await people.insertOne({ _id: 7002 }, { writeConcern: { w: 0 } });
  await people.updateOne({ _id: 7002 }, { $set: { a: 1 } }, { writeConcern: { w: 0 } });
  try { await db.command({ frobnicate: 1 }); } catch (e) { /* CommandNotFound */ }
  const pooled = [];
  for (let i = 0; i < 12; i++) pooled.push(people.find({ _id: i }).toArray());
  await Promise.all(pooled);
  await new Promise(r => setTimeout(r, 1200));  // a few streamed heartbeats
  await client.close();
}

run(compressors ? 'z' : '').catch(e => { console.error(e); process.exit(1); });
