// metricspeer stands in for the metrics agent at the other end of the
// link: it listens on a Unix-domain socket, decodes the stream of query
// samples with Go's own encoding/gob (the reference decoder of that
// encoding) and prints one line per sample:
//
//	SAMPLE<TAB>query(hex)<TAB>db<TAB>user<TAB>host<TAB>ts<TAB>latency<TAB>truncated<TAB>warnings<TAB>text(quoted)
//
// A connection that ends prints "END <error>". With -send N it writes N
// MetricAgentData records (Type 0 first, then 1) to each connection.
// With -close-after N it closes each connection after N samples; with
// -read-delay D it waits D after a connection opens before reading it.
package main

import (
	"encoding/gob"
	"flag"
	"fmt"
	"net"
	"os"
	"strconv"
	"sync"
	"time"
)

type QueryWarning struct {
	Level   string
	Code    int64
	Message string
}

type Explain struct {
	Id           int64
	SelectType   string
	Table        string
	Partitions   string
	Type         string
	PossibleKeys string
	Key          string
	KeyLen       int64
	Ref          string
	Rows         int64
	Filtered     float32
	Extra        string
}

type ExplainError struct {
	Code    int64
	Message string
}

type QuerySample struct {
	Query          uint64
	Database       string
	User           string
	Origin         string
	Host           uint64
	Ts             uint32
	Latency        float64
	Text           []byte
	Truncated      bool
	SampleError    string
	SampleWarnings uint32
	Explain        *Explain
	Plan           interface{}
	Warnings       []QueryWarning
	ExplainError   *ExplainError
	ConnectionId   string
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

var out sync.Mutex

func say(format string, a ...interface{}) {
	out.Lock()
	defer out.Unlock()
	// One write per line (os.Stdout is unbuffered): a reader of the file
	// sees each line as it is said.
	fmt.Printf(format, a...)
}

func main() {
	send := flag.Int("send", 0, "MetricAgentData records to send on each connection")
	closeAfter := flag.Int("close-after", 0, "close a connection after this many samples")
	readDelay := flag.Duration("read-delay", 0, "wait this long after a connection opens before reading it")
	flag.Parse()
	path := flag.Arg(0)
	os.Remove(path)
	l, err := net.Listen("unix", path)
	if err != nil {
		fmt.Println("ERROR", err)
		os.Exit(1)
	}
	say("LISTENING %s\n", path)
	for {
		c, err := l.Accept()
		if err != nil {
			return
		}
		go serve(c, *send, *closeAfter, *readDelay)
	}
}

func serve(c net.Conn, send, closeAfter int, readDelay time.Duration) {
	defer c.Close()
	say("CONNECTED\n")
	time.Sleep(readDelay)
	if send > 0 {
		go func() {
			enc := gob.NewEncoder(c)
			enc.Encode(MetricAgentData{Type: 0, Name: "ignored", Value: "x"})
			for i := 1; i < send; i++ {
				enc.Encode(MetricAgentData{Type: 1, Name: "var" + strconv.Itoa(i), Value: strconv.Itoa(i)})
			}
		}()
	}
	dec := gob.NewDecoder(c)
	n := 0
	for {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			say("END %v\n", err)
			return
		}
		warnings := ""
		for _, w := range s.Warnings {
			warnings += fmt.Sprintf("%s/%d/%s;", w.Level, w.Code, w.Message)
		}
		say("SAMPLE\t%016x\t%s\t%s\t%d\t%d\t%s\t%t\t%s\t%q\n", s.Query, s.Database, s.User, s.Host, s.Ts,
			strconv.FormatFloat(s.Latency, 'g', -1, 64), s.Truncated, warnings, string(s.Text))
		n++
		if closeAfter > 0 && n >= closeAfter {
			say("CLOSING\n")
			return
		}
	}
}
