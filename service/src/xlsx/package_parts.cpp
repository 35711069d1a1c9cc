/*
 * Turns relationship targets into part names and reads a relationships part into RelsHandler's
 * map, which callers then look up by id.
 */
#include "xlsx/package_parts.h"

#include <fmt/format.h>

#include <utility>

#include "common/paths.h"

namespace tovana::xlsx {

// A target starting with "/" counts from the package root; any other is joined to the source
// part's folder, so "worksheets/sheet1.xml" from "xl/workbook.xml" gives
// "xl/worksheets/sheet1.xml". Root relationships use source "" and have no folder.
std::string resolvePart(std::string_view sourcePart, std::string_view target) {
  std::string base;
  if (!target.empty() && target[0] == '/') {
    target.remove_prefix(1);
  } else {
    size_t slash = sourcePart.rfind('/');
    if (slash != std::string_view::npos) base = std::string(sourcePart.substr(0, slash + 1));
  }
  // The part name is the cleaned path without its leading "/".
  return cleanRootedPath(base + std::string(target)).substr(1);
}

std::string relsPathFor(std::string_view part) {
  size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}_rels/{}.rels", part.substr(0, slash + 1), part.substr(slash + 1));
}

bool typeEndsWith(const std::string& type, std::string_view suffix) {
  return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void RelsHandler::start(std::string_view name, const XML_Char** atts) {
  if (name != "Relationship") return;
  const char* id = attr(atts, "Id");
  const char* type = attr(atts, "Type");
  const char* target = attr(atts, "Target");
  const char* mode = attr(atts, "TargetMode");
  // A relationship without Id or Target is skipped, and a repeated Id replaces the earlier one.
  // External targets are kept as written, not resolved.
  if (id == nullptr || target == nullptr) return;
  if (tooLong(id) || tooLong(type) || tooLong(target) || rels.size() >= maxRels_) {
    failure = beyondReadLimit("too many or too long relationships");
    return;
  }
  Relationship r;
  r.type = type != nullptr ? type : "";
  r.external = mode != nullptr && std::string_view(mode) == "External";
  r.target = r.external ? target : resolvePart(source_, target);
  rels[id] = std::move(r);
}

}  // namespace tovana::xlsx
