#!/usr/bin/python3
"""The pymongo side of the modern-protocol recording (Debian's
python3-pymongo): the same kinds of operations as modern_client.js, with
the compressor given (snappy or zstd), against modern_server.py.

    modern_client.py <port> <compressor>

With TLS_CA set (a PEM file), it connects with TLS and checks the server's
certificate against that authority.
"""
import os
import sys

import pymongo
from pymongo.errors import BulkWriteError, DuplicateKeyError, OperationFailure

port, compressor = sys.argv[1], sys.argv[2]
uri = f"mongodb://alice:secret@127.0.0.1:{port}/?directConnection=true&authMechanism=SCRAM-SHA-256"
if os.environ.get("TLS_CA"):
    uri += "&tls=true&tlsCAFile=" + os.environ["TLS_CA"]
bad = pymongo.MongoClient(uri.replace("secret", "wrong"), compressors=compressor, serverSelectionTimeoutMS=2000)
try:
    bad.shop.command("ping")
except OperationFailure:
    pass
bad.close()

client = pymongo.MongoClient(uri, compressors=compressor, heartbeatFrequencyMS=500, maxPoolSize=4)
db = client.shop
people = db["people_" + compressor]
people.insert_one({"_id": 1, "name": "ann", "age": 31})
people.insert_many([{"_id": i, "name": f"p{i}", "age": i % 90} for i in range(2, 1002)])
list(people.find({"age": {"$gt": 30}}, {"name": 1}).sort("name", 1).limit(10))
list(people.find({"age": {"$lt": 20}}).batch_size(10).limit(35))
cursor = people.find({"age": {"$gte": 0}}).batch_size(5)
next(cursor)
cursor.close()
people.update_one({"_id": 5000}, {"$set": {"name": "new"}}, upsert=True)
people.delete_one({"_id": 2})
list(people.aggregate([{"$match": {"age": {"$gt": 50}}}]))
db.command("count", people.name, query={"age": {"$gt": 10}})
people.distinct("age", {"age": {"$lt": 10}})
people.find_one_and_update({"_id": 3}, {"$set": {"name": "three"}})
people.create_index("name")
try:
    people.insert_one({"_id": 1})
except DuplicateKeyError:
    pass
try:
    people.insert_many([{"_id": 1}, {"_id": 9001}, {"_id": 4}], ordered=False)
except BulkWriteError:
    pass
people.with_options(write_concern=pymongo.WriteConcern(w=0)).insert_one({"_id": 9002})
try:
    db.command("frobnicate")
except OperationFailure:
    pass
client.close()
