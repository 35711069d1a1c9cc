// The package's own structure: part names resolved from relationship targets, the relationships
// part that belongs to a part, and the relationships a part declares (read by its handler).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "xlsx/xml_parser.h"

namespace tovana::xlsx {

// Resolves a relationship target against the folder of the part that names it.
std::string resolvePart(std::string_view sourcePart, std::string_view target);
// "dir/_rels/name.rels" for "dir/name".
std::string relsPathFor(std::string_view part);
// True when a relationship type ends with `suffix` (such as "/styles").
bool typeEndsWith(const std::string& type, std::string_view suffix);

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
  bool external = false;
};

// Reads a relationships part: each relationship by its id, at most `maxRels` of them.
class RelsHandler : public XmlHandler {
 public:
  RelsHandler(std::string source, size_t maxRels) : source_(std::move(source)), maxRels_(maxRels) {}
  void start(std::string_view name, const XML_Char** atts) override;
  void end(std::string_view) override {}
  std::unordered_map<std::string, Relationship> rels;

 private:
  std::string source_;
  size_t maxRels_;
};

}  // namespace tovana::xlsx
