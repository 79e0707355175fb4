// The include graph of the source tree: components include one another without circles, the
// foundation includes no component, and the shared test support includes no component either, so
// a test that needs a temporary folder links nothing it doesn't test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvek {
namespace {

namespace fs = std::filesystem;

const fs::path kComponents = fs::path(ORVEK_SOURCE_DIR) / "service" / "internal";

bool IsSource(const fs::path& p) { return p.extension() == ".h" || p.extension() == ".cpp"; }

// The quoted includes of `file`.
std::vector<std::string> Includes(const fs::path& file) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<std::string> out;
  std::ifstream in(file);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, kInclude)) out.push_back(m[1]);
  }
  return out;
}

// The component a path below service/internal belongs to: its first folder, or its first two
// where the second is a component folder of its own (plugins/alerts, deviceshub/ws).
std::string ComponentOf(const fs::path& rel) {
  auto it = rel.begin();
  const std::string first = it->string();
  if (++it == rel.end()) return {};
  const std::string second = it->string();
  if (++it != rel.end() && fs::is_directory(kComponents / first / second)) return first + "/" + second;
  return first;
}

using Graph = std::map<std::string, std::set<std::string>>;

// Component -> the components its files include, with one example include per edge.
Graph IncludeGraph(std::map<std::pair<std::string, std::string>, std::string>& example) {
  Graph g;
  for (const auto& e : fs::recursive_directory_iterator(kComponents)) {
    if (!e.is_regular_file() || !IsSource(e.path())) continue;
    // A component's tests may drive it through a higher one (an unlink that stops a reconcile
    // pass); what is layered is the components' own code.
    if (e.path().stem().string().ends_with("_test")) continue;
    const fs::path rel = e.path().lexically_relative(kComponents);
    const std::string from = ComponentOf(rel);
    g[from];
    for (const std::string& inc : Includes(e.path())) {
      if (!fs::exists(kComponents / inc)) continue;  // a header of the same folder or a library
      const std::string to = ComponentOf(inc);
      if (to.empty() || to == from) continue;
      g[from].insert(to);
      example.emplace(std::pair{from, to}, rel.string() + " includes " + inc);
    }
  }
  return g;
}

// The components of a circle through the graph, the first repeated at the end; empty when there
// is none.
std::vector<std::string> FindCircle(const Graph& g) {
  std::map<std::string, int> state;  // 1: on the current path, 2: done
  std::vector<std::string> path;
  std::function<bool(const std::string&)> visit = [&](const std::string& v) {
    state[v] = 1;
    path.push_back(v);
    for (const std::string& w : g.at(v)) {
      if (state[w] == 1) {
        path.erase(path.begin(), std::find(path.begin(), path.end(), w));
        path.push_back(w);
        return true;
      }
      if (state[w] == 0 && g.count(w) && visit(w)) return true;
    }
    path.pop_back();
    state[v] = 2;
    return false;
  };
  for (const auto& [v, _] : g) {
    if (state[v] == 0 && visit(v)) return path;
  }
  return {};
}

TEST(LayersTest, ComponentsIncludeEachOtherWithoutCircles) {
  std::map<std::pair<std::string, std::string>, std::string> example;
  const Graph g = IncludeGraph(example);
  ASSERT_GT(g.size(), 20u) << "no components found under " << kComponents;
  const std::vector<std::string> circle = FindCircle(g);
  std::string how;
  for (std::size_t i = 1; i < circle.size(); ++i) how += example[{circle[i - 1], circle[i]}] + "\n";
  EXPECT_TRUE(circle.empty()) << how;
  EXPECT_EQ(g.at("base"), std::set<std::string>{}) << "the foundation includes a component";
}

// The plug-ins sit on their host, and the host on the plug-in catalogue: neither the host nor the
// catalogue reaches up into a plug-in's folder, and the catalogue knows nothing of the host.
TEST(LayersTest, PluginsStandOnTheHostWhichStandsOnTheCatalogue) {
  std::map<std::pair<std::string, std::string>, std::string> example;
  const Graph g = IncludeGraph(example);
  auto layer = [](const std::string& component) {
    if (component == "plugincatalog") return 0;
    if (component == "pluginhost") return 1;
    if (component == "plugins" || component.starts_with("plugins/")) return 2;
    return -1;
  };
  ASSERT_TRUE(g.count("pluginhost")) << "the plug-in host is missing";
  EXPECT_TRUE(g.at("pluginhost").count("plugincatalog")) << "the host reads no catalogue component";
  for (const auto& [from, tos] : g) {
    for (const std::string& to : tos) {
      if (layer(from) < 0 || layer(to) < 0) continue;
      EXPECT_GE(layer(from), layer(to)) << example[{from, to}];
    }
  }
}

TEST(LayersTest, SharedTestSupportIncludesNoComponent) {
  for (const auto& e : fs::directory_iterator(fs::path(ORVEK_SOURCE_DIR) / "testing" / "support")) {
    if (!IsSource(e.path())) continue;
    for (const std::string& inc : Includes(e.path())) {
      EXPECT_TRUE(inc.starts_with("support/")) << e.path().filename().string() << " includes " << inc;
    }
  }
}

}  // namespace
}  // namespace orvek
