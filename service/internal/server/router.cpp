#include "server/router.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"

namespace orvek::server {
namespace {

std::vector<std::string> SplitSlash(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto slash = s.find('/', start);
    out.emplace_back(
        s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool MethodMatches(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

bool Router::Unescape(std::string_view in, std::string& out) {
  auto decoded = base::PercentDecode(in);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

std::size_t Router::Add(std::string_view method, std::string_view pattern) {
  Route route;
  route.method = std::string(method);
  std::string_view p = pattern.substr(1);
  if (!p.empty() && p.back() == '/') {
    route.subtree = true;
    p.remove_suffix(1);
  }
  if (!p.empty()) {
    for (const std::string& part : SplitSlash(p)) {
      if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
        std::string name = part.substr(1, part.size() - 2);
        if (name.size() > 3 && name.ends_with("...")) {
          route.segments.push_back({Segment::kRest, name.substr(0, name.size() - 3)});
        } else {
          route.segments.push_back({Segment::kVar, name});
        }
      } else {
        route.segments.push_back({Segment::kLiteral, part});
      }
    }
  }
  routes_.push_back(std::move(route));
  return routes_.size() - 1;
}

// Specificity, compared lexicographically: per segment a literal (2) beats a wildcard (1), and a
// pattern that ends exactly (1) beats a subtree or rest wildcard (0) at the same depth.
std::vector<int> Router::Rank(const Route& route) {
  std::vector<int> rank;
  for (const Segment& s : route.segments) {
    if (s.kind == Segment::kRest) {
      rank.push_back(0);
      return rank;
    }
    rank.push_back(s.kind == Segment::kLiteral ? 2 : 1);
  }
  rank.push_back(route.subtree ? 0 : 1);
  return rank;
}

bool Router::Match(const Route& route, const std::vector<std::string>& raw,
                   const std::vector<std::string>& path, Vars* vars) const {
  Vars found;
  const std::size_t n = route.segments.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s = route.segments[i];
    if (s.kind == Segment::kRest) {
      // The rest of the path, which may be empty, after the "/" that ends the previous segment.
      if (path.size() < i + 1) return false;
      std::string joined;
      for (std::size_t k = i; k < raw.size(); ++k) {
        if (k > i) joined += '/';
        joined += raw[k];
      }
      std::string value;
      if (!Unescape(joined, value)) return false;
      found.emplace_back(s.text, std::move(value));
      if (vars) *vars = std::move(found);
      return true;
    }
    if (i >= path.size()) return false;
    if (s.kind == Segment::kLiteral) {
      if (path[i] != s.text) return false;
    } else {
      if (path[i].empty()) return false;
      found.emplace_back(s.text, path[i]);
    }
  }
  if (route.subtree) {
    if (path.size() <= n) return false;
  } else if (path.size() != n) {
    return false;
  }
  if (vars) *vars = std::move(found);
  return true;
}

Router::Result Router::Find(std::string_view method, std::string_view raw_path) const {
  Result result;
  if (raw_path.empty() || raw_path.front() != '/') {
    result.outcome = Outcome::kBadRequest;
    return result;
  }
  std::vector<std::string> raw = SplitSlash(raw_path.substr(1));
  std::vector<std::string> path(raw.size());
  bool unclean = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (!Unescape(raw[i], path[i])) {
      result.outcome = Outcome::kBadRequest;
      return result;
    }
    const bool last = i + 1 == raw.size();
    if (path[i] == "." || path[i] == ".." || (path[i].empty() && !last)) unclean = true;
  }
  if (unclean) {
    // The cleaned form, as a file path would be cleaned, keeping a final "/".
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (path[i].empty() || path[i] == ".") continue;
      if (path[i] == "..") {
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(raw[i]);
    }
    std::string location;
    for (const std::string& k : kept) location += "/" + k;
    const std::string& tail = path.back();
    if (location.empty() || tail.empty() || tail == "." || tail == "..") location += "/";
    result.outcome = Outcome::kRedirect;
    result.location = location;
    return result;
  }

  std::set<std::string> allowed;
  const Route* best = nullptr;
  std::vector<int> best_rank;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    Vars vars;
    if (!Match(route, raw, path, &vars)) continue;
    if (!MethodMatches(route.method, method)) {
      allowed.insert(route.method);
      if (route.method == "GET") allowed.insert("HEAD");
      continue;
    }
    std::vector<int> rank = Rank(route);
    if (!best || rank > best_rank) {
      best = &route;
      best_rank = std::move(rank);
      result.route = i;
      result.vars = std::move(vars);
    }
  }
  if (best) {
    result.outcome = Outcome::kFound;
    return result;
  }
  if (!allowed.empty()) {
    result.outcome = Outcome::kMethodNotAllowed;
    for (const std::string& m : allowed) {
      if (!result.allow.empty()) result.allow += ", ";
      result.allow += m;
    }
    return result;
  }
  if (!path.back().empty()) {
    // "/display" finds the subtree "/display/".
    raw.emplace_back();
    path.emplace_back();
    for (const Route& route : routes_) {
      if ((route.subtree || (!route.segments.empty() && route.segments.back().kind == Segment::kRest)) &&
          Match(route, raw, path, nullptr)) {
        result.outcome = Outcome::kRedirect;
        result.location = std::string(raw_path) + "/";
        return result;
      }
    }
  }
  result.outcome = Outcome::kNotFound;
  return result;
}

}  // namespace orvek::server
