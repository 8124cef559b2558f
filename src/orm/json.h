#pragma once
// JSON mapping of records, from the model declaration: each column under its
// JSON key, integers as numbers, booleans as true/false, text as strings.
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"
#include "orm/query.h"

namespace orm {

template <typename T>
nlohmann::json ToJson(const T& record) {
  const auto& m = ModelFor<T>();
  nlohmann::json out = nlohmann::json::object();
  const auto& cols = m.Def().columns;
  for (size_t i = 0; i < cols.size(); ++i) out[cols[i].json] = ValueToJson(cols[i], m.Access()[i].get(record));
  return out;
}

// Reads the keys that are present; absent keys leave the field as it was. A
// value of the wrong kind answers an error naming the key.
template <typename T>
ktl::Error FromJson(const nlohmann::json& in, T& record) {
  if (!in.is_object()) return ktl::Error("expected a JSON object");
  const auto& m = ModelFor<T>();
  const auto& cols = m.Def().columns;
  for (size_t i = 0; i < cols.size(); ++i) {
    auto it = in.find(cols[i].json);
    if (it == in.end()) continue;
    if (cols[i].type == ColumnType::Text && !it->is_string() && !it->is_null())
      return ktl::Error("invalid value for '" + cols[i].json + "'");
    auto v = ValueFromJson(cols[i], *it, cols[i].json);
    if (!v.ok()) return ktl::Error("invalid value for '" + cols[i].json + "'");
    m.Access()[i].set(record, v.value);
  }
  return {};
}

// A list answer as a JSON array (records by their JSON keys, projections as they are).
template <typename T>
nlohmann::json ToJson(const List<T>& list) {
  nlohmann::json out = nlohmann::json::array();
  if (list.projected) {
    for (const auto& m : list.maps) out.push_back(m);
  } else {
    for (const auto& r : list.rows) out.push_back(ToJson(r));
  }
  return out;
}

}  // namespace orm
