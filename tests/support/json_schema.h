#pragma once
// A checker for the part of JSON Schema the project's schemas use: type,
// enum, minimum, properties, required, additionalProperties (false or a
// schema) and items. Returns the first violation as "<path>: <what>", or ""
// when the document conforms. Keywords it does not know are ignored, so a
// schema that needs more than this is a test failure to notice, not a pass:
// KnownKeywordsOnly checks that.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::testsupport {

inline std::string KnownKeywordsOnly(const nlohmann::json& schema, const std::string& path = "#") {
  static const std::set<std::string> known = {
      "$schema", "$id", "title", "description", "type", "enum", "minimum", "properties",
      "required", "additionalProperties", "items"};
  if (!schema.is_object()) return "";
  for (const auto& [k, v] : schema.items()) {
    if (!known.count(k)) return path + ": unknown keyword " + k;
    if (k == "properties") {
      for (const auto& [name, sub] : v.items()) {
        if (auto e = KnownKeywordsOnly(sub, path + "/" + name); !e.empty()) return e;
      }
    } else if (k == "items" || (k == "additionalProperties" && v.is_object())) {
      if (auto e = KnownKeywordsOnly(v, path + "/" + k); !e.empty()) return e;
    }
  }
  return "";
}

inline std::string Validate(const nlohmann::json& doc, const nlohmann::json& schema,
                            const std::string& path = "#") {
  if (schema.contains("type")) {
    // One type, or a list of which the value must be one.
    auto is = [&](const std::string& t) {
      return (t == "object" && doc.is_object()) || (t == "array" && doc.is_array()) ||
             (t == "string" && doc.is_string()) || (t == "boolean" && doc.is_boolean()) ||
             (t == "null" && doc.is_null()) || (t == "number" && doc.is_number()) ||
             (t == "integer" && (doc.is_number_integer() || doc.is_number_unsigned()));
    };
    bool ok = false;
    if (schema["type"].is_array()) {
      for (const auto& t : schema["type"]) ok = ok || is(t.get<std::string>());
    } else {
      ok = is(schema["type"].get<std::string>());
    }
    if (!ok) return path + ": not of type " + schema["type"].dump();
  }
  if (schema.contains("enum")) {
    bool any = false;
    for (const auto& v : schema["enum"]) any = any || v == doc;
    if (!any) return path + ": not one of " + schema["enum"].dump();
  }
  if (schema.contains("minimum") && doc.is_number() && doc.get<double>() < schema["minimum"].get<double>()) {
    return path + ": below " + schema["minimum"].dump();
  }
  if (doc.is_object()) {
    for (const auto& r : schema.value("required", nlohmann::json::array())) {
      if (!doc.contains(r.get<std::string>())) return path + ": lacks " + r.get<std::string>();
    }
    const auto props = schema.value("properties", nlohmann::json::object());
    for (const auto& [k, v] : doc.items()) {
      if (props.contains(k)) {
        if (auto e = Validate(v, props[k], path + "/" + k); !e.empty()) return e;
      } else if (schema.contains("additionalProperties")) {
        const auto& extra = schema["additionalProperties"];
        if (extra.is_boolean() && !extra.get<bool>()) return path + ": unexpected " + k;
        if (extra.is_object()) {
          if (auto e = Validate(v, extra, path + "/" + k); !e.empty()) return e;
        }
      }
    }
  }
  if (doc.is_array() && schema.contains("items")) {
    for (size_t i = 0; i < doc.size(); ++i) {
      if (auto e = Validate(doc[i], schema["items"], path + "/" + std::to_string(i)); !e.empty()) return e;
    }
  }
  return "";
}

}  // namespace qv::testsupport
