// The JSON forms of the backend records: member order, ids as strings,
// omitted members, null lists, base64 and the escaping rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/records.h"

namespace qv::api {
namespace {

TEST(Records, WrittenExactly) {
  records::Query q{1, 1700000000, "find", "db.c.find({a:?})"};
  Event e;
  e.Start = 10;
  e.UUID = "u";
  e.Host = 7;
  e.Type = "Agent Startup";
  e.Level = "info";
  e.Message = "m";
  e.Digest = 18446744073709551615ull;
  Event withExtras = e;
  withExtras.Category = "cat";
  withExtras.Action = "act";
  withExtras.Duration = 0.25;
  withExtras.Score = 1e21;
  records::QuerySample s;
  s.Query = 42;
  s.Database = "shop";
  s.Text = "ab\xff";
  s.Latency = 1e-7;
  records::QuerySample warned = s;
  warned.Warnings.push_back({"warn", 3, "w"});
  warned.SampleError = "E11000";
  warned.SampleWarnings = 2;
  warned.ConnectionId = "c1";
  AgentStatus st{12, "1.0", 5, "abc", 0, {{"sniffer.Run", "Started", "", 9}}};
  Host h;
  h.ID = 3;
  Host hOpt = h;
  hOpt.Options = {{"b", "2"}, {"a", "1"}};
  hOpt.Tags = {"x"};

  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"query id as string", Json(q),
       R"j({"id":"1","created":1700000000,"type":"find","digest":"db.c.find({a:?})"})j"},
      {"event without category or action",
       Json(e),
       R"({"start":10,"uuid":"u","host":7,"type":"Agent Startup","metric":"","duration":0,)"
       R"("level":"info","score":0,"digest":"18446744073709551615","message":"m","meta":""})"},
      {"event with category and action", Json(withExtras),
       R"({"start":10,"uuid":"u","host":7,"type":"Agent Startup","category":"cat","metric":"",)"
       R"("duration":0.25,"level":"info","score":1e+21,"digest":"18446744073709551615",)"
       R"("message":"m","meta":"","action":"act"})"},
      {"sample without warnings", Json(s),
       R"({"query":"42","db":"shop","user":"","origin":"","host":0,"ts":0,"latency":1e-7,)"
       R"("text":"YWL/","truncated":false,"warnings":null})"},
      {"sample with everything", Json(warned),
       R"({"query":"42","db":"shop","user":"","origin":"","host":0,"ts":0,"latency":1e-7,)"
       R"("text":"YWL/","truncated":false,"sampleerror":"E11000","samplewarnings":2,)"
       R"("warnings":[{"level":"warn","code":3,"message":"w"}],"connectionId":"c1"})"},
      {"check-in status", Json(st),
       R"({"pid":12,"version":"1.0","started":5,"sha":"abc","ts":0,)"
       R"("tasks":[{"name":"sniffer.Run","status":"Started","event":"","ts":9}]})"},
      {"check-in without tasks", Json(AgentStatus{}),
       R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":null})"},
      {"host without options", Json(h),
       R"({"id":3,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,)"
       R"("name":"","type":"","description":"","status":0,"tags":null,"os":"","arch":"",)"
       R"("discovered":0})"},
      {"host with options, sorted", Json(hOpt),
       R"({"id":3,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,)"
       R"("name":"","type":"","description":"","status":0,"tags":["x"],"os":"","arch":"",)"
       R"("options":{"a":"1","b":"2"},"discovered":0})"},
      {"metric points, upper-case members",
       Json(HostMetrics{1, {{"m", 2, {{3, 0.5}}}}}),
       R"({"host":1,"metrics":[{"name":"m","startts":2,"points":[{"X":3,"Y":0.5}]}]})"},
      {"empty list is null", Json(std::vector<records::Query>{}), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Records, StringsAndNumbersAsTheBackendWritesThem) {
  struct Case {
    std::string in, want;
  } strings[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\t\r\b\f\x01", R"("\n\t\r\b\f\u0001")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
  };
  for (const auto& c : strings) {
    JsonWriter w;
    w.String(c.in);
    EXPECT_EQ(w.Text(), c.want) << c.in;
  }
  struct Num {
    double v;
    const char* want;
  } nums[] = {{0, "0"},        {50, "50"},         {0.1, "0.1"},       {1e-6, "0.000001"},
              {1e-7, "1e-7"},  {123456789, "123456789"}, {1e20, "100000000000000000000"},
              {1e21, "1e+21"}, {-2.5, "-2.5"},     {1.5e-10, "1.5e-10"}};
  for (const auto& n : nums) {
    JsonWriter w;
    w.Double(n.v);
    EXPECT_EQ(w.Text(), n.want) << n.v;
  }
  JsonWriter bad;
  bad.Double(std::nan(""));
  EXPECT_EQ(bad.Err().Text(), "json: unsupported value: NaN");
  JsonWriter f;
  f.Float(0.1f);
  EXPECT_EQ(f.Text(), "0.1");
}

TEST(Records, ReadersIgnoreUnknownMembersAndKeepMissingAtZero) {
  std::vector<Agent> agents;
  ASSERT_TRUE(FromJsonData(
      R"({"total":2,"data":[{"agent":"qv-mongo-query","osHost":7,"running":true,"extra":{"x":1}},)"
      R"({"version":"2"}]})",
      &agents));
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].Agent, "qv-mongo-query");
  EXPECT_EQ(agents[0].OsHost, 7u);
  EXPECT_TRUE(agents[0].Running);
  EXPECT_EQ(agents[1].Version, "2");
  EXPECT_EQ(agents[1].OsHost, 0u);

  records::QuerySample in, s;
  in.Query = 18446744073709551615ull;
  in.Text = std::string("te\x00\xff", 4);
  in.Truncated = true;
  in.Warnings = {{"warn", 1, "w"}};
  ASSERT_TRUE(FromJson(Json(in), &s));
  EXPECT_EQ(s.Query, in.Query);
  EXPECT_EQ(s.Text, in.Text);
  EXPECT_TRUE(s.Truncated);
  ASSERT_EQ(s.Warnings.size(), 1u);
  EXPECT_EQ(s.Warnings[0].Code, 1);

  records::Query q;
  ASSERT_TRUE(FromJson(R"({"id":"99","type":"find","unknown":[1,2]})", &q));
  EXPECT_EQ(q.Id, 99u);
  EXPECT_EQ(q.Type, "find");
  EXPECT_EQ(q.Created, 0u);

  std::map<std::string, std::string> config;
  ASSERT_TRUE(FromJson(R"({"log-level":"debug","n":3})", &config));
  EXPECT_EQ(config, (std::map<std::string, std::string>{{"log-level", "debug"}}));
  EXPECT_FALSE(FromJson("not json", &config));
  EXPECT_FALSE(FromJson("[1]", &config));
}

TEST(Records, Base64RoundTrips) {
  for (std::string in : {std::string(""), std::string("a"), std::string("ab"),
                         std::string("abc"), std::string("\x00\xff\x10", 3)}) {
    std::string out;
    ASSERT_TRUE(Base64Decode(Base64Encode(in), &out));
    EXPECT_EQ(out, in);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
}

}  // namespace
}  // namespace qv::api
