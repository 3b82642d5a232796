// The stream reader on a stream Go's encoding/gob wrote (kept under
// tests/data/fuzz/gob_fuzz as the fuzzer's seed): records by field name,
// other values read past, the clean end, and broken streams.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "telemetry/gob.h"
#include "../../fuzz/gob_target.h"

#include <filesystem>

namespace qv::telemetry::gob {
namespace {

StreamReader Over(const std::vector<uint8_t>& bytes, size_t piece) {
  auto at = std::make_shared<size_t>(0);
  return StreamReader([bytes, at, piece](uint8_t* buf, size_t n, Error* err) -> size_t {
    if (*at >= bytes.size()) {
      *err = Error(Errc::kEndOfStream, "EOF");
      return 0;
    }
    const size_t k = std::min({n, piece, bytes.size() - *at});
    std::copy(bytes.begin() + static_cast<long>(*at), bytes.begin() + static_cast<long>(*at + k), buf);
    *at += k;
    return k;
  });
}

TEST(GobReader, ReadsWhatGoWrote) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/data/fuzz/gob_fuzz/seed-records", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(bytes.empty());
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
    auto r = Over(bytes, piece);
    std::map<std::string, std::string> f;
    Error err;
    std::vector<std::map<std::string, std::string>> got;
    while (r.Next(&f, &err)) got.push_back(f);
    EXPECT_TRUE(err.Is(Errc::kEndOfStream)) << piece;
    ASSERT_EQ(got.size(), 4u) << piece;
    EXPECT_EQ(got[0], (std::map<std::string, std::string>{{"Type", "1"}, {"Name", "version"}, {"Value", "7.0"}}));
    EXPECT_TRUE(got[1].empty()) << "a record of zero values sends no field";
    EXPECT_EQ(got[2].count("A"), 1u) << "a list field is read past";
    EXPECT_EQ(got[3]["Name"], "uptime");
    // Cut anywhere inside, the stream ends with an error, never a record
    // made up.
    for (size_t cut = 1; cut < bytes.size(); cut += 7) {
      auto t = Over(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)), piece);
      size_t n = 0;
      while (t.Next(&f, &err)) ++n;
      EXPECT_LE(n, 4u);
      EXPECT_TRUE(err);
    }
  }
  // A value of a type never defined, and a length beyond any message.
  for (auto bad : {std::vector<uint8_t>{0x02, 0x82, 0x00}, std::vector<uint8_t>{0xfc, 0x7f, 0xff, 0xff, 0xff}}) {
    auto r = Over(bad, 4096);
    std::map<std::string, std::string> f;
    Error err;
    EXPECT_FALSE(r.Next(&f, &err));
    EXPECT_EQ(err.Text().rfind("gob: ", 0), 0u) << err.Text();
  }
}

// Every input the fuzz target once failed on, replayed.
TEST(GobReader, KeptFuzzInputsRunClean) {
  namespace fs = std::filesystem;
  size_t n = 0;
  for (auto& f : fs::directory_iterator(fs::path(QV_SOURCE_DIR) / "tests" / "data" / "fuzz" / "gob_fuzz")) {
    std::ifstream in(f.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    SCOPED_TRACE(f.path().string());
    fuzz::GobStream(bytes.data(), bytes.size());
    ++n;
  }
  EXPECT_GE(n, 2u);
}

}  // namespace
}  // namespace qv::telemetry::gob
