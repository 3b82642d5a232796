// The recorded workload, run by the MongoDB Node.js driver 2.2.36 against the
// legacy server (maxWireVersion 0).
'use strict';
const MongoClient = require('mongodb').MongoClient;
const port = Number(process.argv[2] || 27117);
const base = `127.0.0.1:${port}/shop?authMechanism=MONGODB-CR&authSource=shop`;

async function expectError(what, p) {
  try { await p; console.log(what + ': unexpected success'); } catch (e) { console.log(what + ': ' + (e.code || '') + ' ' + e.message); }
}

(async () => {
  await expectError('bad password', MongoClient.connect(`mongodb://alice:wrong@${base}`));
  const db = await MongoClient.connect(`mongodb://alice:secret@${base}`);
  const users = db.collection('users');
  await users.insertOne({ _id: 1, name: 'ann', age: 30 });
  await users.insertOne({ _id: 2, name: 'bob', age: 40, bio: 'x'.repeat(100 * 1024) });
  await expectError('duplicate key', users.insertOne({ _id: 1, name: 'again' }));
  const many = [];
  for (let i = 10; i < 40; i++) many.push({ _id: i, name: 'user' + i, age: i });
  await users.insertMany(many);
  const all = await users.find({ age: { $gt: 5 } }).batchSize(5).toArray();
  console.log('found ' + all.length);
  const cur = users.find({}).batchSize(5);
  await cur.next(); await cur.next(); await cur.next(); await cur.next(); await cur.next(); await cur.next();
  await cur.close();
  const expiring = db.collection('expiring');
  await expiring.insertMany([{ _id: 1 }, { _id: 2 }, { _id: 3 }, { _id: 4 }]);
  await expectError('killed cursor', expiring.find({}).batchSize(2).toArray());
  await expectError('bad operator', users.find({ age: { $bogus: 1 } }).toArray());
  await users.updateOne({ _id: 1 }, { $set: { age: 31 } });
  await users.updateOne({ _id: 99 }, { $set: { name: 'new' } }, { upsert: true });
  await users.updateMany({ age: { $gt: 20 } }, { $inc: { age: 1 } });
  console.log('count ' + await users.count({ age: { $gt: 30 } }));
  console.log('distinct ' + (await users.distinct('name')).length);
  console.log('aggregate ' + (await users.aggregate([{ $match: { age: { $gt: 35 } } }]).toArray()).length);
  await users.findOneAndUpdate({ _id: 2 }, { $set: { name: 'robert' } });
  await expectError('unknown command', db.command({ frobnicate: 1 }));
  await users.deleteOne({ _id: 10 });
  await users.deleteMany({ age: { $lt: 20 } });
  await db.close();
})().catch(e => { console.error(e); process.exit(1); });
