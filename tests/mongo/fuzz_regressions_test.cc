// Every input the fuzz targets once failed on, replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../fuzz/targets.h"

namespace qv::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegressions, KeptInputsRunClean) {
  fs::path root = fs::path(QV_SOURCE_DIR) / "tests" / "data" / "fuzz";
  struct Target {
    const char* dir;
    void (*run)(const uint8_t*, size_t);
  } targets[] = {{"bson_fuzz", Bson}, {"getmsg_fuzz", GetMsg}, {"conn_fuzz", Conn}};
  size_t replayed = 0;
  for (auto& t : targets) {
    if (!fs::exists(root / t.dir)) continue;
    for (auto& f : fs::directory_iterator(root / t.dir)) {
      std::ifstream in(f.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      SCOPED_TRACE(f.path().string());
      EXPECT_NO_THROW(t.run(bytes.data(), bytes.size()));
      ++replayed;
    }
  }
  log::SetLevel(log::INFO);
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace qv::fuzz
