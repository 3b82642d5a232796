// The offline report of the real binary: the same families, counts, errors
// and rows as the agent sends for the same recording, percentiles within the
// sketch's error of exact ones, the JSON form checked against its schema,
// and the command's errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mongo/digest.h"
#include "support/agent_run.h"
#include "support/bson_builder.h"
#include "support/capture_builder.h"
#include "support/json_schema.h"
#include "support/process.h"

namespace qv {
namespace {

using namespace testsupport;
using nlohmann::json;

json ReportJson(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::vector<std::string> all = {"report", "--format", "json", "--top", "0"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = RunProcess(QV_BINARY, all);
  EXPECT_EQ(r.status, 0) << r.err;
  if (err) *err = r.err;
  return json::parse(r.out, nullptr, false);
}

json Schema() {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/docs/report.schema.json");
  return json::parse(in);
}

TEST(Report, SameFamiliesCountsErrorsAndRowsAsTheAgent) {
  const json schema = Schema();
  ASSERT_EQ(KnownKeywordsOnly(schema), "");
  for (const char* name : {"legacy_driver", "modern_driver", "pipelined_driver"}) {
    SCOPED_TRACE(name);
    const std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/" + name + ".pcap";
    auto agent = RunAgent(capture, "127.0.0.1:27117", true);
    ASSERT_EQ(agent.run.status, 0) << agent.run.err;
    std::string err;
    const json report = ReportJson({"--binding", "127.0.0.1:27117", "--series", capture}, &err);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(Validate(report, schema), "");
    EXPECT_EQ(err, "") << "nothing on standard error";

    // The agent's families as it names them: host.queries.<letter>.<id>.
    std::map<std::string, std::map<std::string, double>> agentFamilies;
    for (const auto& [metric, v] : agent.sum) {
      if (metric.rfind("host.queries.", 0) != 0 || metric.size() < 32) continue;
      const std::string family = metric.substr(13, 18);  // "q.<16 hex>"
      agentFamilies[family][metric.substr(31)] += v;
    }
    ASSERT_FALSE(agentFamilies.empty());
    size_t withCount = 0;
    uint64_t operations = 0;
    for (const auto& f : report["families"]) {
      const std::string family = f["action"].get<std::string>().substr(0, 1) + "." + f["id"].get<std::string>();
      SCOPED_TRACE(family + " " + f["digest"].get<std::string>());
      auto& m = agentFamilies[family];
      EXPECT_EQ(f["count"].get<double>(), m[".tput"]);
      EXPECT_EQ(f["errors"].get<double>(), m[".errors.tput"]);
      EXPECT_EQ(f["rows"].get<double>(), m[".affected_rows.tput"]);
      // The agent's time also holds what it sends for operations no reply
      // timed; the report leaves those out of its times.
      if (f["unmeasured"] == 0) {
        EXPECT_NEAR(f["totalSeconds"].get<double>() * 1e6, m[".time_us"], f["count"].get<double>());
      } else {
        EXPECT_LE(f["totalSeconds"].get<double>() * 1e6, m[".time_us"] + f["count"].get<double>());
      }
      for (const auto& [code, n] : f["errorCodes"].items()) {
        EXPECT_EQ(n.get<double>(), m[".errors." + code + ".tput"]) << code;
      }
      uint64_t perSecond = 0;
      for (const auto& p : f["series"]) perSecond += p["count"].get<uint64_t>();
      EXPECT_EQ(perSecond, f["count"].get<uint64_t>());
      if (f["count"].get<uint64_t>() > 0) ++withCount;
      operations += f["count"].get<uint64_t>() + f["cursorFollowUps"].get<uint64_t>();
    }
    size_t agentWithCount = 0;
    for (const auto& [family, m] : agentFamilies) {
      if (m.count(".tput") && m.at(".tput") > 0) ++agentWithCount;
    }
    EXPECT_EQ(withCount, agentWithCount);
    EXPECT_EQ(report["totals"]["operations"].get<uint64_t>(), operations);
    EXPECT_EQ(report["totals"]["connections"].get<double>(), agent.max["agents.qv_mongo_query.connections.open.tput"]);
  }
}

// One family whose latencies are known: the report's percentiles are within
// the stated relative error of the exact ones, and the text form names the
// query by its text.
TEST(Report, PercentilesAndTheTextForm) {
  CaptureBuilder b;
  Conversation c(b, {"10.0.0.9", 4000}, {"127.0.0.1", 27017});
  c.Handshake();
  std::mt19937 rng(11);
  std::lognormal_distribution<double> d(7, 1.5);  // microseconds
  std::vector<double> measured;
  for (int i = 0; i < 2000; ++i) {
    const auto us = static_cast<int64_t>(d(rng)) + 1;
    c.Request(OpQuery(i + 1, "shop.orders", Doc().Int32("status", i)));
    c.Clock() += us;
    c.Response(OpReply(100000 + i, i + 1, {Doc()}));
    measured.push_back(static_cast<double>(us + 100) / 1e6);  // each segment adds 100 us
  }
  c.Fin();
  const std::string path = ::testing::TempDir() + "qv-report-latency.pcap";
  ASSERT_TRUE(b.Write(path));
  const json report = ReportJson({path});
  ASSERT_EQ(report["families"].size(), 1u);
  const json& f = report["families"][0];
  std::sort(measured.begin(), measured.end());
  // Nearest rank.
  auto exact = [&](double q) {
    const double r = std::ceil(q * static_cast<double>(measured.size()) - 1e-9);
    return measured[r < 1 ? 0 : static_cast<size_t>(r) - 1];
  };
  const double rel = report["percentileRelativeError"].get<double>();
  EXPECT_EQ(rel, 0.01);
  for (auto [key, q] : std::vector<std::pair<std::string, double>>{{"p50Seconds", 0.5}, {"p95Seconds", 0.95}, {"p99Seconds", 0.99}, {"maxSeconds", 1.0}}) {
    EXPECT_NEAR(f[key].get<double>(), exact(q), rel * exact(q) + 1e-9) << key;
  }
  EXPECT_EQ(f["count"], 2000);
  EXPECT_EQ(f["clients"], 1);
  EXPECT_EQ(report["totals"]["connections"], 1);
  EXPECT_EQ(report["notRead"]["unmatchedReplies"], 0);
  EXPECT_EQ(f["unmeasured"], 0);

  // The same records as pcapng, and through standard input: the same report.
  const std::string ng = ::testing::TempDir() + "qv-report-latency.pcapng";
  ASSERT_TRUE(b.WritePcapng(ng));
  json fromNg = ReportJson({ng});
  auto piped = RunProcess("/bin/sh", {"-c", std::string("exec \"$0\" report --format json --top 0 - < \"$1\""), QV_BINARY, path});
  ASSERT_EQ(piped.status, 0) << piped.err;
  json fromStdin = json::parse(piped.out);
  EXPECT_EQ(fromNg["families"], report["families"]);
  EXPECT_EQ(fromStdin["families"], report["families"]);
  EXPECT_EQ(fromStdin["files"], json::array({"-"}));

  auto text = RunProcess(QV_BINARY, {"report", path});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("2000 operations in 1 families"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("#1 orders.find(status:?)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("count 2000"), std::string::npos) << text.out;
  auto csv = RunProcess(QV_BINARY, {"report", "--format=csv", path});
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::istringstream lines(csv.out);
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  EXPECT_EQ(header.rfind("rank,id,action,verb,databases,count,", 0), 0u) << header;
  EXPECT_EQ(row.rfind("1," + f["id"].get<std::string>() + ",query,", 0), 0u) << row;
}

// Operations no reply timed (a write without getlasterror, a request whose
// connection ended first) are counted but enter no latency figure.
TEST(Report, OperationsWithoutAReplyAreNotTimed) {
  CaptureBuilder b;
  Conversation c(b, {"10.0.0.9", 4000}, {"127.0.0.1", 27017});
  c.Handshake();
  for (int i = 0; i < 5; ++i) {
    c.Request(OpQuery(i + 1, "shop.orders", Doc().Int32("status", i)));
    c.Clock() += 1000 * (i + 1);
    c.Response(OpReply(100 + i, i + 1, {Doc()}));
  }
  c.Request(OpQuery(6, "shop.orders", Doc().Int32("status", 6)));  // never answered
  c.Fin();
  c.Rst(false);
  Conversation w(b, {"10.0.0.8", 4001}, {"127.0.0.1", 27017});
  w.Handshake();
  w.Request(OpInsert(1, "shop.orders", Doc().Int32("a", 1)));
  const std::string path = ::testing::TempDir() + "qv-report-untimed.pcap";
  ASSERT_TRUE(b.Write(path));
  const json report = ReportJson({path});
  ASSERT_EQ(report["families"].size(), 2u);
  for (const auto& f : report["families"]) {
    if (f["verb"] == "insert") {
      EXPECT_EQ(f["count"], 1);
      EXPECT_EQ(f["unmeasured"], 1);
      EXPECT_TRUE(f["meanSeconds"].is_null());
      EXPECT_TRUE(f["p99Seconds"].is_null());
    } else {
      EXPECT_EQ(f["count"], 6);
      EXPECT_EQ(f["unmeasured"], 1);
      // Five timed replies of 1.1 to 5.1 ms: the p99 of five is the largest,
      // the mean theirs alone.
      EXPECT_NEAR(f["p99Seconds"].get<double>(), 0.0051, 0.0051 * 0.01);
      EXPECT_NEAR(f["meanSeconds"].get<double>(), 0.0031, 1e-9);
    }
  }
  EXPECT_EQ(report["notRead"]["unansweredRequests"], 1);
  auto text = RunProcess(QV_BINARY, {"report", path});
  EXPECT_NE(text.out.find("(1 without a reply to time them)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("p50 -  p95 -  p99 -  max -"), std::string::npos) << text.out;
}

// The first page as query-digest users expect it: an overall line and a
// ranked table, then per family the first full text seen as its example
// (only the family's text with --redact), and the top clients and users.
TEST(Report, RankedTableExamplesAndTopClients) {
  CaptureBuilder b;
  std::vector<Conversation> cs;
  for (int i = 0; i < 3; ++i) cs.emplace_back(b, Endpoint{"10.0.0." + std::to_string(i + 1), 4000}, Endpoint{"127.0.0.1", 27017});
  int id = 1;
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k <= static_cast<size_t>(round); ++k) {
      auto& c = cs[k];
      c.Request(OpQuery(id, "shop.orders", Doc().Str("sku", "secret-" + std::to_string(id))));
      c.Clock() += 1000;
      c.Response(OpReply(1000 + id, id, {Doc()}));
      ++id;
    }
  }
  const std::string path = ::testing::TempDir() + "qv-report-page.pcap";
  ASSERT_TRUE(b.Write(path));
  const json j = ReportJson({path});
  ASSERT_EQ(j["families"].size(), 1u);
  const json& f = j["families"][0];
  EXPECT_NE(f["example"].get<std::string>().find("secret-1"), std::string::npos) << f["example"];
  EXPECT_EQ(f["topClients"], json::parse(R"([{"name":"10.0.0.1","count":3},{"name":"10.0.0.2","count":2},{"name":"10.0.0.3","count":1}])"));
  EXPECT_EQ(f["topDatabases"][0]["name"], "shop");
  auto text = RunProcess(QV_BINARY, {"report", "--width", "100", path});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("overall: 6 operations, 1 families"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("rank  family"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("   1  " + f["id"].get<std::string>()), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("top clients: 10.0.0.1 (3), 10.0.0.2 (2), 10.0.0.3 (1)"), std::string::npos) << text.out;
  std::istringstream lines(text.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("   1  ", 0) == 0) {
      EXPECT_LE(line.size(), 100u) << line;
    }
  }
  // Redacted: no value anywhere.
  auto redacted = RunProcess(QV_BINARY, {"report", "--redact", path});
  ASSERT_EQ(redacted.status, 0) << redacted.err;
  EXPECT_EQ(redacted.out.find("secret-"), std::string::npos) << redacted.out;
  EXPECT_NE(redacted.out.find("example: " + f["digest"].get<std::string>()), std::string::npos) << redacted.out;
  auto redactedJson = ReportJson({"--redact", path});
  EXPECT_EQ(redactedJson.dump().find("secret-"), std::string::npos);

  // Which application sent each family: the name and driver the Node.js
  // client gave in its handshakes (appName), on every family of its
  // connections, also those whose handshake carried credentials.
  const json rec = ReportJson({"--binding", "27117", std::string(QV_SOURCE_DIR) + "/tests/data/driver/closing_driver.pcap"});
  size_t named = 0;
  for (const auto& fam : rec["families"]) {
    ASSERT_EQ(fam["topApplications"].size(), 1u) << fam["digest"];
    EXPECT_EQ(fam["topApplications"][0]["name"], "closing-recording (nodejs 6.22.0)") << fam["digest"];
    ++named;
  }
  EXPECT_GT(named, 5u);
}

// The HTML page: self-contained (no script, nothing fetched), every family
// of the recording in it, and each chart's bars the JSON report's numbers.
TEST(Report, HtmlPageMatchesTheJsonReport) {
  const std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap";
  const json j = ReportJson({"--binding", "27117", "--series", capture});
  auto page = RunProcess(QV_BINARY, {"report", "--binding", "27117", "--top", "0", "--series", "--format", "html", capture});
  ASSERT_EQ(page.status, 0) << page.err;
  const std::string& html = page.out;
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char* banned : {"<script", "http://", "https://", "src=", "url(", "@import"}) {
    EXPECT_EQ(html.find(banned), std::string::npos) << banned;
  }
  auto esc = [](const std::string& t) {
    std::string o;
    for (char c : t) {
      if (c == '&') o += "&amp;";
      else if (c == '<') o += "&lt;";
      else if (c == '>') o += "&gt;";
      else if (c == '"') o += "&quot;";
      else if (c == '\'') o += "&#39;";
      else o += c;
    }
    return o;
  };
  // The bars' values of a chart, in order.
  auto bars = [&](size_t from, size_t to) {
    std::vector<double> out;
    for (size_t at = html.find("data-value=\"", from); at != std::string::npos && at < to;
         at = html.find("data-value=\"", at + 1)) {
      out.push_back(std::stod(html.substr(at + 12)));
    }
    return out;
  };
  ASSERT_GT(j["families"].size(), 20u);
  for (const auto& f : j["families"]) {
    const std::string id = f["action"].get<std::string>().substr(0, 1) + f["id"].get<std::string>();
    SCOPED_TRACE(id + " " + f["digest"].get<std::string>());
    const size_t section = html.find("<section id=\"f" + id + "\">");
    ASSERT_NE(section, std::string::npos);
    const size_t end = html.find("</section>", section);
    EXPECT_NE(html.substr(section, end - section).find(esc(f["digest"])), std::string::npos);
    // The histogram: the JSON bins from the first to the last that is not empty.
    std::vector<double> want;
    for (const auto& b : f["histogram"]) want.push_back(b["count"].get<double>());
    while (!want.empty() && want.back() == 0) want.pop_back();
    while (!want.empty() && want.front() == 0) want.erase(want.begin());
    const size_t hist = html.find("latency histogram of " + id, section);
    const size_t series = html.find("operations per second of " + id, section);
    if (f["meanSeconds"].is_null()) {
      EXPECT_TRUE(hist == std::string::npos || hist > end);
    } else {
      ASSERT_LT(hist, end);
      EXPECT_EQ(bars(hist, std::min(series, end)), want);
    }
    std::vector<double> perSecond, p99;
    for (const auto& p : f["series"]) {
      perSecond.push_back(p["count"].get<double>());
      if (!p["p99Seconds"].is_null()) p99.push_back(p["p99Seconds"].get<double>() * 1e3);
    }
    ASSERT_LT(series, end);
    const size_t lines = std::min(html.find("p50 and p99 per second of " + id, series), end);
    // Idle seconds between the first and the last are bars of 0.
    auto busy = bars(series, lines);
    std::erase(busy, 0.0);
    EXPECT_EQ(busy, perSecond);
    // The p99 line's points (milliseconds, six digits) are the JSON's.
    std::vector<double> points;
    for (size_t at = html.find("data-series=\"p99\" data-value=\"", lines); at != std::string::npos && at < end;
         at = html.find("data-series=\"p99\" data-value=\"", at + 1)) {
      points.push_back(std::stod(html.substr(at + 30)));
    }
    ASSERT_EQ(points.size(), p99.size());
    for (size_t i = 0; i < p99.size(); ++i) EXPECT_NEAR(points[i], p99[i], p99[i] * 1e-5) << i;
  }
}

// The page as a browser shows it (headless Chromium, kept off every network:
// names resolve to nothing and any connection goes to a closed loopback
// port): every family's text on the page, and no request made by the page.
TEST(Report, HtmlPageInHeadlessChromium) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  const std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/closing_driver.pcap";
  auto page = RunProcess(QV_BINARY, {"report", "--binding", "27117", "--top", "0", "--series", "--format", "html", capture});
  ASSERT_EQ(page.status, 0) << page.err;
  char tmpl[] = "/tmp/qv-chromium-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/report.html") << page.out;
  auto dom = RunProcess("/usr/bin/timeout",
                        {"60", "/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                         "--user-data-dir=" + dir + "/profile", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-extensions",
                         "--disable-default-apps", "--disable-domain-reliability", "--disable-breakpad",
                         "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9",
                         "--proxy-bypass-list=<-loopback>", "--log-net-log=" + dir + "/net.json",
                         "--dump-dom", "file://" + dir + "/report.html"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  const json j = ReportJson({"--binding", "27117", capture});
  ASSERT_GT(j["families"].size(), 5u);
  for (const auto& f : j["families"]) {
    std::string text = f["digest"];
    std::string escaped;
    for (char c : text) {
      if (c == '&') escaped += "&amp;";
      else if (c == '<') escaped += "&lt;";
      else if (c == '>') escaped += "&gt;";
      else escaped += c;
    }
    EXPECT_NE(dom.out.find(escaped), std::string::npos) << text;
  }
  std::ifstream in(dir + "/net.json");
  const json net = json::parse(in, nullptr, false);
  ASSERT_FALSE(net.is_discarded());
  int startJob = -1;
  for (const auto& [name, v] : net["constants"]["logEventTypes"].items()) {
    if (name == "URL_REQUEST_START_JOB") startJob = v.get<int>();
  }
  ASSERT_GE(startJob, 0);
  for (const auto& e : net["events"]) {
    if (e["type"] != startJob || !e.contains("params") || !e["params"].contains("url")) continue;
    const auto& p = e["params"];
    // The browser's own background requests have no origin; the page's would.
    if (p.value("initiator", "") == "not an origin") continue;
    ADD_FAILURE() << "the page made a request: " << p.dump();
  }
  std::filesystem::remove_all(dir);
}

// Corrupted messages are counted by the decoder's reason: the public
// capture of three whole messages of an unknown opcode shows three under
// "opcode", in the JSON (valid against the schema) and in the text.
TEST(Report, CorruptedMessagesByReason) {
  const std::string capture = std::string(QV_SOURCE_DIR) + "/../shared/captures/mongodb_invalid_opcode_2269.pcap";
  if (!std::ifstream(capture)) GTEST_SKIP() << "no shared captures";
  const json j = ReportJson({"--binding", "27017", capture});
  EXPECT_EQ(Validate(j, Schema()), "");
  EXPECT_EQ(j["notRead"]["corruptedMessages"], 3);
  EXPECT_EQ(j["notRead"]["corruptedByReason"], json({{"opcode", 3}}));
  auto text = RunProcess(QV_BINARY, {"report", "--binding", "27017", capture});
  EXPECT_NE(text.out.find("3 corrupted messages (by reason: opcode 3),"), std::string::npos) << text.out;
  // Legacy messages that do not decode are counted by their field's reason.
  CaptureBuilder b;
  Conversation flags(b, {"10.0.0.9", 4001}, {"127.0.0.1", 27017});
  flags.Handshake();
  flags.Request(OpQuery(1, "shop.orders", Doc().Int32("a", 1), 1));  // flag bit 0 is reserved
  Conversation kill(b, {"10.0.0.9", 4002}, {"127.0.0.1", 27017});
  kill.Handshake();
  Bytes lying = OpKillCursors(2, {7});
  lying[16 + 4] = 3;  // three ids said, one sent
  kill.Request(lying);
  const std::string built = ::testing::TempDir() + "qv-report-legacy-corrupt.pcap";
  ASSERT_TRUE(b.Write(built));
  const json legacy = ReportJson({built});
  EXPECT_EQ(legacy["notRead"]["corruptedByReason"], json({{"flags", 1}, {"cursor_count", 1}})) << legacy["notRead"];
  // Without corruption the member is left out, as before.
  const json clean = ReportJson({"--binding", "27117", std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap"});
  EXPECT_FALSE(clean["notRead"].contains("corruptedByReason"));
}

// A capture taken with a snapshot length that cuts the frames before their
// TCP headers (or in them) reads nothing, and says so: every such frame is
// counted as undecodable, one warning names the snapshot length, and the
// report shows them.
TEST(Report, FramesCutBeforeTheirHeadersAreCountedAndSaid) {
  for (uint32_t snap : {16u, 40u}) {
    SCOPED_TRACE(snap);
    CaptureBuilder b;
    b.cutAt = snap;
    Conversation c(b, {"10.0.0.9", 4001}, {"127.0.0.1", 27017});
    c.Handshake();
    for (int i = 0; i < 5; ++i) {
      c.Request(OpQuery(1 + 2 * i, "shop.orders", Doc().Int32("a", i)));
      c.Response(OpReply(2 + 2 * i, 1 + 2 * i, {Doc().Int32("a", i)}));
    }
    const std::string path = ::testing::TempDir() + "qv-report-snap.pcap";
    ASSERT_TRUE(b.Write(path));
    std::string err;
    const json j = ReportJson({path}, &err);
    EXPECT_EQ(j["notRead"]["undecodableFrames"], b.Count());
    EXPECT_EQ(j["families"].size(), 0u);
    const std::string warn = "frames cut by the snapshot length are skipped (the first had " + std::to_string(snap) + " of";
    auto at = err.find(warn);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(warn, at + 1), std::string::npos) << "said once";
    auto text = RunProcess(QV_BINARY, {"report", path});
    EXPECT_NE(text.out.find(std::to_string(b.Count()) + " undecodable frames"), std::string::npos) << text.out;
    std::remove(path.c_str());
  }
}

TEST(Report, CommandErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"report"}, 2, "report: no capture file"},
      {{"report", "--sort", "speed", "x.pcap"}, 2, "report: unknown sort 'speed'"},
      {{"report", "--format", "xml", "x.pcap"}, 2, "report: unknown format 'xml'"},
      {{"report", "--top", "many", "x.pcap"}, 2, "report: --top wants a number, not 'many'"},
      {{"report", "--bogus", "x.pcap"}, 2, "report: unknown option '--bogus'"},
      {{"report", "/nonexistent/x.pcap"}, 1, "report: /nonexistent/x.pcap: "},
      {{"report", "--binding", "nonsense", "x.pcap"}, 2,
       "report: --binding wants HOST:PORT or PORT, comma-separated, not 'nonsense'"},
      {{"report", "--binding", "127.0.0.1:99999", "x.pcap"}, 2, "report: --binding wants"},
      {{"report", QV_SOURCE_DIR "/README.md"}, 1, "report: " QV_SOURCE_DIR "/README.md: "},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(QV_BINARY, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "no report for input that could not be read";
  }
  // One unreadable file among readable ones: still no report.
  auto mixed = RunProcess(QV_BINARY, {"report", std::string(QV_SOURCE_DIR) + "/tests/data/driver/legacy_driver.pcap",
                                      "/nonexistent/x.pcap"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out, "");
  // A capture cut short in its last record: the report of what was read,
  // then a non-zero status that says why.
  {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string cut = ::testing::TempDir() + "qv-report-cut.pcap";
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 7);
    auto r = RunProcess(QV_BINARY, {"report", "--binding", "27117", cut});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("families over"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("report: " + cut + ": truncated dump file"), std::string::npos) << r.err;
    std::remove(cut.c_str());
  }
  // A recording of servers on another port than the default binding's.
  auto unbound = RunProcess(QV_BINARY, {"report", std::string(QV_SOURCE_DIR) + "/tests/data/driver/legacy_driver.pcap"});
  EXPECT_EQ(unbound.status, 0) << unbound.err;
  EXPECT_NE(unbound.out.find("no MongoDB operations found: does --binding name the servers' address and port?"),
            std::string::npos) << unbound.out;
  // Without --binding, or with a bare port, port 27017 of any address:
  // captures taken on other hosts are read.
  const std::string shared = std::string(QV_SOURCE_DIR) + "/../shared/captures/";
  if (std::ifstream(shared + "mongodb_find.pcap")) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--binding", "27017"},
                                          {"--binding", ":27017"}, {"--binding", "172.17.0.7:27017"}}) {
      args.push_back(shared + "mongodb_find.pcap");
      auto j = ReportJson(args);
      EXPECT_EQ(j["totals"]["operations"], 2) << j.dump();
    }
    EXPECT_EQ(ReportJson({"--binding", "10.1.1.1:27017", shared + "mongodb_find.pcap"})["totals"]["operations"], 0);
  }
  auto help = RunProcess(QV_BINARY, {"report", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: qv-mongo-query report"), std::string::npos);
}

}  // namespace
}  // namespace qv
