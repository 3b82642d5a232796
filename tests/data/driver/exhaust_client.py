#!/usr/bin/python3
"""The pymongo side of the legacy exhaust recording (Debian's
python3-pymongo 3.11) against server.js with MAX_WIRE=3: the insert
command, a query with the Exhaust flag (the server streams every batch of
5 documents, each reply answering the one before) and an ordinary query
read through getMores.

    exhaust_client.py <port>
"""
import sys

import pymongo
from pymongo.cursor import CursorType

c = pymongo.MongoClient(f"mongodb://127.0.0.1:{sys.argv[1]}/?directConnection=true")
people = c.shop.people
people.insert_many([{"_id": i, "age": i} for i in range(40)])
streamed = list(people.find({"age": {"$gte": 0}}, cursor_type=CursorType.EXHAUST).batch_size(5))
assert len(streamed) == 40, len(streamed)
fetched = list(people.find({"age": {"$lt": 12}}).batch_size(5))
assert len(fetched) == 12, len(fetched)
c.close()
