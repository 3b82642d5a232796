// The mutable variables at namespace scope in src/ are the ones
// core/process_wide.h lists, each with its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace qv {
namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The name a namespace-scope line defines, or "" when it defines no mutable
// variable. Namespace scope is written without indentation here; constants,
// thread-locals, declarations (extern, functions, types) are not variables
// of the process; a variable's definition is.
std::string DefinedName(const std::string& line) {
  static const std::regex definition(
      R"(^(?:static |inline )?[A-Za-z_][\w:<>,()&* ]*[ *&>]+([A-Za-z_]\w*)(?:\[[^\]]*\])?(?:\{[^}]*\}|\([^)]*\))?(?: = [^;]*)?;)");
  static const std::regex excluded(
      R"(^(?:constexpr|const |static const|inline const|inline constexpr|static constexpr|using |typedef |return |namespace|friend|class |struct |enum |template|thread_local|static thread_local|extern |concept ))");
  static const std::regex function(R"(^[\w:<>, *&]+ [\w:~]+\([^)]*\)(?: const)?;)");
  std::smatch m;
  if (!std::regex_search(line, m, definition)) return "";
  if (std::regex_search(line, excluded) || std::regex_match(line, function)) return "";
  // A name followed by its parameters declares a function; so does a
  // parenthesis before the name outside a template's brackets (the name
  // was a parameter's).
  const size_t at = static_cast<size_t>(m.position(1));
  const size_t after = at + static_cast<size_t>(m.length(1));
  if (after < line.size() && line[after] == '(') return "";
  int depth = 0;
  for (size_t i = 0; i < at; ++i) {
    if (line[i] == '<') ++depth;
    if (line[i] == '>') --depth;
    if (line[i] == '(' && depth == 0) return "";
  }
  return m[1].str();
}

TEST(ProcessWide, EveryMutableGlobalIsListedWithItsReason) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(QV_SOURCE_DIR) / "src";
  const std::string list = ReadAll(src / "core" / "process_wide.h");
  // The scanner sees what it must (a check of the check).
  EXPECT_EQ(DefinedName("std::atomic<bool> stopRequested{false};"), "stopRequested");
  EXPECT_EQ(DefinedName("inline std::string APIURI = kDefaultAPIURI;"), "APIURI");
  EXPECT_EQ(DefinedName("void* frames[kMaxFrames];"), "frames");
  EXPECT_EQ(DefinedName("std::function<int(const std::string&)> seam = Real;"), "seam");
  EXPECT_EQ(DefinedName("inline constexpr int kNaps = 3;"), "");
  EXPECT_EQ(DefinedName("uint64_t DigestsDropped();"), "");
  EXPECT_EQ(DefinedName("int Run(const std::function<void()>& fn, const RunOptions* opts = nullptr);"), "");
  size_t found = 0;
  for (auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), src).string();
    // The option registry's storage is listed as a whole.
    if (rel == "agent/options.h") continue;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const std::string name = DefinedName(line);
      if (name.empty()) continue;
      ++found;
      EXPECT_NE(list.find("`" + name + "`"), std::string::npos)
          << rel << ":" << n << ": " << line << "\n  a mutable variable at namespace scope that "
          << "core/process_wide.h does not list";
    }
  }
  EXPECT_GT(found, 10u);
}

}  // namespace
}  // namespace qv
