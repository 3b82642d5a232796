#include "telemetry/aggregator.h"

#include <gtest/gtest.h>

#include <cmath>

#include <random>

#include <charconv>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/fake_aggregator.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "telemetry/gob.h"

namespace qv::telemetry {
namespace {

Sample Many(size_t n, Ts ts, const std::string& prefix = "host.queries.q.") {
  Sample s(42, ts);
  for (size_t i = 0; i < n; ++i) {
    s.Add({prefix + std::to_string(1000 + i) + ".tput", static_cast<double>(i), kCounter});
  }
  return s;
}

// The aggregator's address: ports outside 1-65535 are refused; a name with
// addresses of both families goes to its IPv4 one.
TEST(Aggregator, AddressResolution) {
  struct Case {
    const char* addr;
    const char* dest;   // "" when refused
    const char* error;  // part of the error text
  } cases[] = {
      {"127.0.0.1:99999", "", "address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:0", "", "invalid port"},
      {"127.0.0.1:08032", "127.0.0.1:8032", ""},
      {"localhost:8032", "127.0.0.1:8032", ""},
      {"[::1]:8032", "[::1]:8032", ""},
  };
  for (auto& c : cases) {
    Error err;
    auto cl = UDPClient("udp", c.addr, &err);
    if (*c.dest == 0) {
      EXPECT_FALSE(cl) << c.addr;
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.addr << ": " << err.Text();
    } else {
      ASSERT_TRUE(cl) << c.addr << ": " << err.Text();
      EXPECT_EQ(cl->Destination(), c.dest) << c.addr;
    }
  }
}

TEST(Aggregator, BothFamiliesGoToIPv4) {
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  sockaddr_in four{};
  four.sin_family = AF_INET;
  addrinfo b{};
  b.ai_family = AF_INET;
  b.ai_addr = reinterpret_cast<sockaddr*>(&four);
  addrinfo a{};
  a.ai_family = AF_INET6;
  a.ai_addr = reinterpret_cast<sockaddr*>(&six);
  a.ai_next = &b;  // ::1 first, as the resolver sorts localhost
  EXPECT_EQ(PreferIPv4(&a), &b);
  b.ai_family = AF_INET6;
  EXPECT_EQ(PreferIPv4(&a), &a);
}

// Plain decimals are the shortest fixed form, whether a value is whole (the
// integer path) or not: compared with the library's conversion.
TEST(Aggregator, PlainFloatIsTheShortestFixedForm) {
  auto fixed = [](double v) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  };
  std::vector<double> values = {0, -0.0, 1, -5, 3.5, -2.25, 0.1, 1e15, 1e15 - 1, -1e15 + 1, 9007199254740992.0,
                                123456789012345, 1e300, -1e-300, 4294967296.0, 18446744073709551616.0};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const double whole = static_cast<double>(static_cast<int64_t>(rng() % 2000000000000000ull) - 1000000000000000ll);
    values.push_back(whole);
    values.push_back(whole / 1000);
  }
  for (double v : values) EXPECT_EQ(PlainFloat(v), fixed(v)) << v;
  EXPECT_EQ(PlainFloat(std::nan("")), "NaN");
  EXPECT_EQ(PlainFloat(HUGE_VAL), "+Inf");
  EXPECT_EQ(PlainFloat(-HUGE_VAL), "-Inf");
}

TEST(Aggregator, TextLines) {
  struct Case {
    Observation o;
    const char* line;
  } cases[] = {
      {{42, "host.totals.queries", 17, 'g', 0, 0}, "42 host.totals.queries 17 g"},
      {{0, "x", 1500, 't', 0, 0}, "x 1.5us t"},
      {{0, "x", 2500, 't', 0, 0}, "x 2.5us t"},
      {{0, "x", 0.1, 'g', 0, 0}, "x 0.1 g"},
      {{0, "x", 1e21, 'c', 0, 0}, "x 1000000000000000000000 c"},
      {{0, "x", 0.25, 'd', 0, 0}, "x 0.25 d"},
      {{0, "x", std::nan(""), 'c', 0, 0}, "x NaN c"},
      {{0, "x", -INFINITY, 'c', 0, 0}, "x -Inf c"},
  };
  for (auto& c : cases) {
    std::string out;
    AppendObservationLine(out, c.o);
    EXPECT_EQ(out, c.line);
  }
  std::string out;
  EXPECT_THROW(AppendObservationLine(out, {0, "x", 1, 'z', 0, 0}), std::logic_error);
  Error err;
  EXPECT_THROW(NewClient("tcp", "127.0.0.1:1", &err), std::logic_error);
}

class Sender : public ::testing::Test {
 protected:

  // Runs one sender over the samples; returns the datagrams that arrived.
  std::vector<std::string> Run(std::vector<Sample> samples, bool binary, int64_t batch = 50) {
    testsupport::FakeAggregator agg;
    Channel<Sample> out(32);
    Channel<int> quit(0);
    SenderOptions opts;
    opts.now = [] { return Ts{1000}; };
    std::thread t([&] {
      if (binary) {
        SendBinaryToAggregator(out, &quit, agg.Addr(), log::GetOutput(), batch, opts);
      } else {
        SendToAggregator(out, &quit, agg.Addr(), log::GetOutput(), opts);
      }
    });
    for (auto& s : samples) out.Send(std::move(s));
    out.Close();
    EXPECT_EQ(quit.Recv(), 1);
    t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return agg.Datagrams();
  }
  testsupport::ScopedLogCapture log_;
};

TEST_F(Sender, TextDatagramsFollowThe512ByteRule) {
  auto d = Run({Many(100, 1000), Sample(42, 1000)}, false);
  ASSERT_GT(d.size(), 1u);
  size_t lines = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    bool last = i + 1 == d.size();
    EXPECT_EQ(d[i].back() == '\n', last) << i;
    if (!last) {
      EXPECT_GE(d[i].size(), 512u);
      EXPECT_LT(d[i].size(), 512u + 40);
    }
    lines += testsupport::DecodeText(d[i]).size();
  }
  EXPECT_EQ(lines, 100u);
  // The fewest datagrams the rule allows.
  size_t total = 0;
  for (auto& x : d) total += x.size();
  EXPECT_EQ(d.size(), (total - 1) / 512 + 1);
  EXPECT_TRUE(log_.All().empty());  // the empty sample is skipped silently
}

TEST_F(Sender, LongLineAloneAndStaleSamples) {
  Sample big(1, 1000);
  big.Add({std::string(600, 'n'), 1, kCounter});
  Sample ok = Many(1, 990);
  Sample old = Many(2, 989);
  auto d = Run({big, ok, old}, false);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].size(), 2 + 600 + 4u);  // "1 " + name + " 1 c", no newline
  EXPECT_EQ(d[1].back(), '\n');
  EXPECT_NE(log_.All().find("sample is too old (11>10) numObs=2 obs[0]=host.queries.q.1000.tput"),
            std::string::npos)
      << log_.All();
}

// Nothing is lost to the datagram size limit: batches too large for one
// datagram are split, and a metric whose name the aggregator cannot take is
// dropped alone (said once, counted) instead of taking its datagram along.
TEST_F(Sender, DatagramsFitAndOverlongNamesGoAlone) {
  struct Case {
    bool binary;
    int64_t batch;
    size_t observations;
    bool overlong;
  } cases[] = {{true, 1200, 3000, false}, {true, 5000, 3000, false}, {true, 50, 49, true},
               {false, 50, 49, true}};
  for (auto& c : cases) {
    Sample s = Many(c.observations, 1000, "host.queries.q." + std::string(40, 'x'));  // longer lines
    if (c.overlong) s.Add({"host.dbs." + std::string(70000, 'd') + ".tput", 1, kCounter});
    testsupport::FakeAggregator agg;
    Channel<Sample> out(32);
    Channel<int> quit(0);
    SenderOptions opts;
    opts.now = [] { return Ts{1000}; };
    opts.refusedNamesMetric = "agents.qv_mongo_query.aggregator.refused_names.tput";
    std::thread t([&] {
      if (c.binary) {
        SendBinaryToAggregator(out, &quit, agg.Addr(), log::GetOutput(), c.batch, opts);
      } else {
        SendToAggregator(out, &quit, agg.Addr(), log::GetOutput(), opts);
      }
    });
    out.Send(std::move(s));
    out.Close();
    quit.Recv();
    t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t got = 0;
    bool refusedSeen = false;
    for (auto& d : agg.Datagrams()) {
      EXPECT_LE(d.size(), kMaxDatagram);
      auto obs = c.binary ? testsupport::DecodeBinary(d).value() : testsupport::DecodeText(d);
      for (auto& o : obs) {
        if (o.Name == opts.refusedNamesMetric) {
          refusedSeen = true;
          EXPECT_EQ(o.Value, 1);
        } else {
          ++got;
        }
      }
    }
    EXPECT_EQ(got, c.observations) << c.batch;
    EXPECT_EQ(refusedSeen, c.overlong) << c.batch;
    if (c.overlong) {
      EXPECT_NE(log_.All().find("a metric name of 70014 bytes is longer than 1024"), std::string::npos)
          << log_.All();
    }
  }
}

TEST_F(Sender, BinaryBatches) {
  auto d = Run({Many(120, 1000)}, true, 50);
  ASSERT_EQ(d.size(), 3u);
  std::vector<size_t> counts;
  for (auto& x : d) {
    auto obs = testsupport::DecodeBinary(x);
    ASSERT_TRUE(obs);
    counts.push_back(obs->size());
  }
  EXPECT_EQ(counts, (std::vector<size_t>{50, 50, 20}));
}

TEST(Aggregator, InMemoryClient) {
  Error err;
  auto c = NewClient("udp", kDummyAddr, &err);
  std::string a = "a b 1 c", b = "x 2 c\n";
  c->SendMessage({reinterpret_cast<const uint8_t*>(a.data()), a.size()});
  c->SendMessage({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  c->SendMessage({});
  EXPECT_EQ(DummyClientPayload(), "a b 1 c\nx 2 c\n");
}

TEST(Gob, PrimitiveEncodings) {
  auto enc = [](auto f) {
    std::vector<uint8_t> out;
    gob::Writer w(&out);
    f(w);
    return out;
  };
  using B = std::vector<uint8_t>;
  EXPECT_EQ(enc([](gob::Writer& w) { w.Uint(256); }), (B{0xFE, 0x01, 0x00}));
  EXPECT_EQ(enc([](gob::Writer& w) { w.Uint(127); }), (B{0x7F}));
  EXPECT_EQ(enc([](gob::Writer& w) { w.Int(-66); }), (B{0xFF, 0x83}));
  EXPECT_EQ(enc([](gob::Writer& w) { w.Int(65); }), (B{0xFF, 0x82}));
  EXPECT_EQ(enc([](gob::Writer& w) { w.Float(17.0); }), (B{0xFE, 0x31, 0x40}));
  EXPECT_EQ(enc([](gob::Writer& w) { w.Float(1.0); }), (B{0xFE, 0xF0, 0x3F}));
}

// The reference decoder of the encoding (Go's encoding/gob, tools/gobpeer)
// reads every datagram back to what was encoded.
TEST(Gob, ReferenceDecoderAgrees) {
  std::string src = std::string(QV_SOURCE_DIR) + "/tools/gobpeer";
  std::string bin = ::testing::TempDir() + "qv-gobpeer";
  auto build = testsupport::RunProcess(
      "/bin/sh", {"-c", "command -v go >/dev/null || exit 127; cd '" + src + "' && go build -o '" + bin + "' ."},
      {"GOCACHE=" + ::testing::TempDir() + "qv-gocache", "GOPATH=" + ::testing::TempDir() + "qv-gopath",
       "GOFLAGS=-mod=mod"});
  if (build.status == 127) {
    GTEST_SKIP() << "no Go toolchain: " << build.err;
  }
  ASSERT_EQ(build.status, 0) << build.err;
  std::vector<Observation> obs = {{42, "host.totals.queries", 17, 'c', 1700000000, 0},
                                  {0, "x", 1500, 't', 0, 0},
                                  {18446744073709551615ull, "", -0.25, 'g', 4294967295u, 0},
                                  {1, "host.queries.q.e0df5f3dfd2650ae.latency_us", 1234.5678, 'c', 7, 0}};
  std::vector<std::string> files;
  for (size_t n : {size_t{4}, size_t{1}}) {
    std::vector<uint8_t> d;
    gob::EncodeObservations(obs.data(), n, &d);
    std::string f = ::testing::TempDir() + "qv-gob-" + std::to_string(n) + ".bin";
    FILE* fp = std::fopen(f.c_str(), "wb");
    std::fwrite(d.data(), 1, d.size(), fp);
    std::fclose(fp);
    files.push_back(f);
  }
  auto r = testsupport::RunProcess(bin, files);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "DATAGRAM 4\n"
            "42\thost.totals.queries\t17\tc\t1700000000\t0\n"
            "0\tx\t1500\tt\t0\t0\n"
            "18446744073709551615\t\t-0.25\tg\t4294967295\t0\n"
            "1\thost.queries.q.e0df5f3dfd2650ae.latency_us\t1234.5678\tc\t7\t0\n"
            "DATAGRAM 1\n"
            "42\thost.totals.queries\t17\tc\t1700000000\t0\n");
}

}  // namespace
}  // namespace qv::telemetry
