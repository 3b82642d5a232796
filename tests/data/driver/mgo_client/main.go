// The mgo side of the legacy writes recording (Debian's
// golang-gopkg-mgo.v2) against server.js (maxWireVersion 0): writes as
// OP_INSERT, OP_UPDATE and OP_DELETE, each followed by its getlasterror,
// which tells the outcome: a 40-document insert, a duplicate key, an update
// of 20 documents, an upsert, writes with j and w asked for (the server's
// jnote and wnote), a delete of 10.
//
//	go run . <port>   (GOPATH=/usr/share/gocode, GO111MODULE=off)
package main

import (
	"fmt"
	"os"

	mgo "gopkg.in/mgo.v2"
	"gopkg.in/mgo.v2/bson"
)

func must(err error, what string) {
	if err != nil {
		fmt.Fprintln(os.Stderr, what+":", err)
		os.Exit(1)
	}
}

func main() {
	s, err := mgo.Dial("127.0.0.1:" + os.Args[1] + "?connect=direct")
	must(err, "dial")
	defer s.Close()
	s.SetSafe(&mgo.Safe{})
	c := s.DB("shop").C("people")
	docs := make([]interface{}, 40)
	for i := range docs {
		docs[i] = bson.M{"_id": i, "age": i}
	}
	must(c.Insert(docs...), "insert 40")
	if err := c.Insert(bson.M{"_id": 1}); !mgo.IsDup(err) {
		fmt.Fprintln(os.Stderr, "duplicate key: want a duplicate key error, got", err)
		os.Exit(1)
	}
	info, err := c.UpdateAll(bson.M{"age": bson.M{"$gte": 20}}, bson.M{"$set": bson.M{"old": true}})
	must(err, "update all")
	if info.Updated != 20 {
		fmt.Fprintln(os.Stderr, "update all: updated", info.Updated)
		os.Exit(1)
	}
	_, err = c.Upsert(bson.M{"_id": 99}, bson.M{"$set": bson.M{"age": 99}})
	must(err, "upsert")
	s.SetSafe(&mgo.Safe{J: true})
	must(c.Insert(bson.M{"_id": 100, "age": 100}), "insert with j")
	s.SetSafe(&mgo.Safe{W: 2})
	must(c.Insert(bson.M{"_id": 101, "age": 101}), "insert with w 2")
	s.SetSafe(&mgo.Safe{})
	info, err = c.RemoveAll(bson.M{"age": bson.M{"$lt": 10}})
	must(err, "remove all")
	if info.Removed != 10 {
		fmt.Fprintln(os.Stderr, "remove all: removed", info.Removed)
		os.Exit(1)
	}
}
