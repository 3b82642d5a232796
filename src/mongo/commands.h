#pragma once
// The MongoDB command table: how each command's document is read when the
// query text is built.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bson/bson.h"

namespace qv::mongo {

struct MethodDesc {
  bool hasCollection = false;   // the first field holds the collection name
  bool ignoreWarnings = false;  // an errmsg in a successful reply is no warning
  std::string troublesomeField;  // the argument carrying the written data
  // Extracts the argument kept with the pending request (ok = second).
  std::function<std::pair<std::string, bool>(const bson::D&)> argsExtractor;
};

// The description of a lower-case command name, or none.
const MethodDesc* LookupCommand(std::string_view lowerName);
// Number of commands in the table.
size_t CommandCount();

std::pair<std::string, bool> argsExtractor_authenticate(const bson::D& doc);

}  // namespace qv::mongo
