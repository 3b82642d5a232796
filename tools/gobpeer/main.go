// gobpeer decodes aggregator datagrams in the binary form with Go's own
// encoding/gob, the reference decoder of that encoding, and prints every
// record, one per line:
//
//	host<TAB>name<TAB>value<TAB>type<TAB>timestamp<TAB>rate
//
// Input: files named on the command line, each holding one datagram.
// A datagram that does not decode prints "ERROR <file>: <error>".
package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"os"
	"strconv"
)

type Observation struct {
	Host      uint64
	Name      string
	Value     float64
	Type      uint8
	Timestamp uint32
	Rate      float64
}

func main() {
	for _, f := range os.Args[1:] {
		data, err := os.ReadFile(f)
		if err != nil {
			fmt.Printf("ERROR %s: %v\n", f, err)
			continue
		}
		var obs []Observation
		dec := gob.NewDecoder(bytes.NewReader(data))
		if err := dec.Decode(&obs); err != nil {
			fmt.Printf("ERROR %s: %v\n", f, err)
			continue
		}
		fmt.Printf("DATAGRAM %d\n", len(obs))
		for _, o := range obs {
			fmt.Printf("%d\t%s\t%s\t%c\t%d\t%s\n", o.Host, o.Name,
				strconv.FormatFloat(o.Value, 'g', -1, 64), o.Type, o.Timestamp,
				strconv.FormatFloat(o.Rate, 'g', -1, 64))
		}
	}
}
