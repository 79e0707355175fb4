// Build step: lists the display web folder for the program's resource bundle and writes each stored
// page's content security policy, with the hashes of the stored scripts and of the page's own
// inline scripts computed from the files as built.
//
// usage: page_store_gen --web=DIR --out=DIR [--lab-host=HOST] [--overlay=DIR]
// --overlay replaces stored files after the policies were computed (tests only: a page changed
// after the build).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "page_policy.h"

namespace fs = std::filesystem;
using namespace orvek::display;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return ss.str();
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Stored files, keyed by their path inside the folder ("/"-separated).
std::map<std::string, fs::path> list_files(const fs::path& root) {
  std::map<std::string, fs::path> out;
  if (!fs::is_directory(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      // Page tests and package folders are not part of the pages.
      if (rel == "tests" || name == "node_modules") it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    out[rel] = fs::absolute(it->path());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path web, out, overlay;
  std::string lab_host;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (a == "--web")
      web = value;
    else if (a == "--out")
      out = value;
    else if (a == "--overlay")
      overlay = value;
    else if (a == "--lab-host")
      lab_host = value;
    else {
      std::cerr << "page_store_gen: unknown option " << a << "\n";
      return 2;
    }
  }
  if (web.empty() || out.empty()) {
    std::cerr << "usage: page_store_gen --web DIR --out DIR [--lab-host HOST] [--overlay DIR]\n";
    return 2;
  }
  try {
    auto files = list_files(web);
    std::vector<std::string> script_hashes;
    for (const auto& [rel, path] : files) {
      if (ends_with(rel, ".js")) script_hashes.push_back(sha256_source(read_file(path)));
    }
    std::ostringstream policies;
    for (const auto& [rel, path] : files) {
      if (!ends_with(rel, ".html")) continue;
      std::string html = read_file(path);
      std::vector<std::string> hashes = script_hashes;
      for (const auto& body : inline_scripts(html)) hashes.push_back(sha256_source(body));
      bool nonce = html.find(kStyleNoncePlaceholder) != std::string::npos;
      policies << rel << '\t' << build_policy(lab_host, hashes, nonce) << '\n';
    }
    for (const auto& [rel, path] : list_files(overlay)) files[rel] = path;

    fs::create_directories(out);
    const fs::path policies_path = fs::absolute(out / "policies.tsv");
    {
      std::ofstream p(policies_path, std::ios::binary | std::ios::trunc);
      p << policies.str();
    }
    std::ofstream x(out / "pages.gresource.xml", std::ios::binary | std::ios::trunc);
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/orvek\">\n";
    x << "    <file alias=\"policies.tsv\">" << xml_escape(policies_path.string()) << "</file>\n";
    for (const auto& [rel, path] : files) {
      x << "    <file alias=\"app/" << xml_escape(rel) << "\" compressed=\"true\">"
        << xml_escape(path.string()) << "</file>\n";
    }
    x << "  </gresource>\n</gresources>\n";
    if (!x) throw std::runtime_error("cannot write the resource list");
  } catch (const std::exception& e) {
    std::cerr << "page_store_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
