#pragma once
// The real binary on a capture file, sending to a fake aggregator (text or
// binary datagrams): what arrived, summed and maximised per metric name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_aggregator.h"
#include "support/process.h"

namespace qv::testsupport {

struct Received {
  ProcessResult run;
  std::vector<std::string> datagrams;
  std::map<std::string, double> sum;  // value summed over all samples
  std::map<std::string, double> max;
};

// `vmLimitKiB`: run under that limit of virtual memory (ulimit -v).
inline Received RunAgent(const std::string& capture, const std::string& binding, bool binary,
                  std::vector<std::string> extra = {}, long vmLimitKiB = 0) {
  FakeAggregator agg;
  std::vector<std::string> args = {"-config-file=", "--lock-dir", TestLockDir(), "-fetch-config=false", "-api-uri=http://127.0.0.1:9", "--api-token", "t", "--host-id", "42",
                                   "--log-type", "stderr", "--binding", binding, "--dump-file",
                                   capture, "--aggr-uri", agg.Addr()};
  if (binary) args.push_back("--aggr-bin-proto");
  args.insert(args.end(), extra.begin(), extra.end());
  Received r;
  if (vmLimitKiB > 0) {
    args.insert(args.begin(), {"-c", "ulimit -v " + std::to_string(vmLimitKiB) + " && exec \"$0\" \"$@\"",
                               QV_BINARY});
    r.run = RunProcess("/bin/sh", args);
  } else {
    r.run = RunProcess(QV_BINARY, args);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  r.datagrams = agg.Datagrams();
  for (auto& d : r.datagrams) {
    std::vector<telemetry::Observation> obs;
    if (binary) {
      auto b = DecodeBinary(d);
      EXPECT_TRUE(b) << "undecodable binary datagram";
      if (b) obs = *b;
    } else {
      obs = DecodeText(d);
    }
    for (auto& o : obs) {
      EXPECT_EQ(o.Host, 42u) << o.Name;
      r.sum[o.Name] += o.Value;
      r.max[o.Name] = std::max(r.max[o.Name], o.Value);
    }
  }
  return r;
}

}  // namespace qv::testsupport
