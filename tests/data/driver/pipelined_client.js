// The pipelined workload: the MongoDB Node.js driver 2.2.36 with two pooled
// connections and Nagle's algorithm on, issuing hundreds of operations at
// once. The driver writes each operation as soon as it is issued, so requests
// follow one another on a connection before the replies to earlier ones have
// arrived, and write + getlasterror pairs are cut and glued by Nagle.
'use strict';
const MongoClient = require('mongodb').MongoClient;
const port = Number(process.argv[2] || 27117);
const url = `mongodb://alice:secret@127.0.0.1:${port}/shop?authMechanism=MONGODB-CR&authSource=shop`;

(async () => {
  const db = await MongoClient.connect(url, { poolSize: 2, noDelay: false });
  const users = db.collection('users');
  const ops = [];
  for (let i = 0; i < 120; i++) ops.push(users.insertOne({ _id: i, name: 'user' + i, age: i % 50, pad: 'p'.repeat(i * 13) }));
  await Promise.all(ops);
  const more = [];
  for (let i = 0; i < 80; i++) more.push(users.find({ age: { $gt: i % 50 } }).limit(3).toArray());
  for (let i = 0; i < 60; i++) more.push(users.updateOne({ _id: i }, { $set: { age: i + 1 } }));
  for (let i = 0; i < 40; i++) more.push(users.count({ age: { $lt: i } }));
  for (let i = 0; i < 40; i++) more.push(users.insertOne({ _id: 1000 + i, name: 'w0' }, { w: 0 }));
  for (let i = 0; i < 30; i++) more.push(users.deleteOne({ _id: 100 + i }));
  await Promise.all(more);
  const all = await users.find({}).batchSize(7).toArray();
  console.log('found ' + all.length);
  await db.close();
})().catch(e => { console.error(e); process.exit(1); });
