// Method and path routing for the local API: literal segments, "{name}" for one segment,
// "{name...}" for the rest of the path, a trailing "/" for a whole subtree; the most specific
// pattern wins, a GET pattern also answers HEAD, and a path known only under other methods is told
// which ones are allowed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvek::server {

class Router {
 public:
  using Vars = std::vector<std::pair<std::string, std::string>>;

  enum class Outcome {
    kFound,             // `route` and `vars` are set
    kMethodNotAllowed,  // `allow` lists the methods of the routes the path matches, e.g. "GET, HEAD"
    kNotFound,
    kRedirect,    // `location` is the cleaned path, or the path with a "/" added for a subtree
    kBadRequest,  // the path is not absolute or holds a malformed escape
  };

  struct Result {
    Outcome outcome = Outcome::kNotFound;
    std::size_t route = 0;
    Vars vars;
    std::string allow;
    std::string location;
  };

  // Adds a route and returns its index (the order of Add). `pattern` begins with "/".
  std::size_t Add(std::string_view method, std::string_view pattern);

  // Routes `raw_path`, the path of the request target as sent (still escaped, without the query).
  // Segments are compared unescaped; a wildcard's value is its unescaped text. A path holding "."
  // or ".." segments or empty inner segments is redirected to its cleaned form.
  Result Find(std::string_view method, std::string_view raw_path) const;

  // %XX escapes decoded; nothing when an escape is malformed.
  static bool Unescape(std::string_view in, std::string& out);

 private:
  struct Segment {
    enum Kind { kLiteral, kVar, kRest } kind;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool subtree = false;  // ends in "/"
  };
  bool Match(const Route& route, const std::vector<std::string>& raw, const std::vector<std::string>& path,
             Vars* vars) const;
  static std::vector<int> Rank(const Route& route);

  std::vector<Route> routes_;
};

}  // namespace orvek::server
