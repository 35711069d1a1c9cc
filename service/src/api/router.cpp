/*
 * Matches a request's raw path against the route table and calls the bound handler. The
 * constructor copies each table entry with its pattern split into segments and no handler, and
 * handle binds a handler and options by route name. serve splits and decodes the path, picks the
 * most literal matching route for the method, and fills the path values and body limit. It then
 * calls the handler, and otherwise answers 404, 405 or 500 itself.
 */
#include "api/router.h"

#include <algorithm>
#include <set>

#include "api/answers.h"

namespace tovana::api {

namespace {

bool isWildcard(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

std::vector<std::string> patternSegments(std::string_view pattern) {
  std::vector<std::string> out;
  // Patterns are taken to start with '/', so the first segment begins at index 1; a trailing '/'
  // adds a final empty segment.
  size_t i = 1;
  while (i <= pattern.size()) {
    size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    out.emplace_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void writePlain(Response& res, int status, std::string text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::move(text);
}

}  // namespace

std::optional<std::vector<std::string>> splitPath(std::string_view rawPath) {
  // "/" yields one empty segment and "/a/" yields "a" plus an empty one; a path without a leading
  // slash or with a bad escape is answered as not found.
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  size_t i = 1;
  while (i <= rawPath.size()) {
    size_t j = rawPath.find('/', i);
    if (j == std::string_view::npos) j = rawPath.size();
    // Each segment is decoded on its own, so an escaped "/" stays inside its segment.
    auto seg = percentDecode(rawPath.substr(i, j - i), false);
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    i = j + 1;
  }
  return out;
}

Router::Router() {
  routes_.reserve(kRouteTable.size());
  for (const auto& spec : kRouteTable) {
    routes_.push_back(Route{spec, patternSegments(spec.pattern), nullptr, {}});
  }
}

bool Router::handle(std::string_view name, Handler handler, RouteOptions options) {
  // Binding a name again replaces its handler and options; a name not in the table returns false.
  for (auto& r : routes_) {
    if (r.spec.name == name) {
      r.handler = std::move(handler);
      r.options = options;
      return true;
    }
  }
  return false;
}

bool Router::hasHandler(std::string_view name) const {
  for (const auto& r : routes_) {
    if (r.spec.name == name) return static_cast<bool>(r.handler);
  }
  return false;
}

void Router::serve(Request& req, Response& res) const {
  auto segs = splitPath(req.rawPath);
  if (!segs) {
    writePlain(res, 404, "404 page not found\n");
    return;
  }
  // HEAD is served by the GET route.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);

  const Route* best = nullptr;
  std::vector<bool> bestShape;
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs->size()) continue;
    std::vector<bool> shape;  // true where the pattern has a literal
    bool match = true;
    for (size_t i = 0; i < segs->size() && match; i++) {
      const std::string& p = r.segments[i];
      if (isWildcard(p)) {
        // A wildcard matches any non-empty segment, so "/voters/" never fills "{id}" with an empty
        // value.
        match = !(*segs)[i].empty();
        shape.push_back(false);
      } else {
        match = p == (*segs)[i];
        shape.push_back(true);
      }
    }
    if (!match) continue;
    // The methods of every route whose path matches are collected for the Allow header of a 405.
    allowed.emplace(r.spec.method);
    if (r.spec.method != method) continue;
    // Literal segments win over wildcards at the first place where two patterns differ.
    if (best == nullptr || shape > bestShape) {
      // vector<bool> compares element by element with true above false, so a literal "export"
      // beats "{id}" in the same place; on equal shapes the earlier table entry stays.
      best = &r;
      bestShape = std::move(shape);
    }
  }

  if (best == nullptr) {
    if (allowed.empty()) {
      writePlain(res, 404, "404 page not found\n");
      return;
    }
    // The set keeps the names sorted, so a path with GET and POST routes answers "Allow: GET,
    // HEAD, POST".
    if (allowed.count("GET")) allowed.emplace("HEAD");
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    res.setHeader("Allow", allow);
    writePlain(res, 405, "405 method not allowed\n");
    return;
  }

  req.pathValues().clear();
  for (size_t i = 0; i < best->segments.size(); i++) {
    const std::string& p = best->segments[i];
    // Wildcard names are stored without their braces, paired with the decoded segment.
    if (isWildcard(p)) req.pathValues().emplace_back(p.substr(1, p.size() - 2), (*segs)[i]);
  }
  // The body limit is set before the handler runs, so every body read in the handler is counted
  // against the route's limit.
  req.setBodyLimit(best->options.bodyLimit);
  // A route in the table that was never bound answers 500.
  if (!best->handler) {
    writeError(res, 500, "", kLocalServiceError);
    return;
  }
  best->handler(req, res);
}

}  // namespace tovana::api
