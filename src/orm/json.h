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
// value of the wrong kind answers a BadInput error naming the key.
template <typename T>
ktl::Error FromJson(const nlohmann::json& in, T& record) {
  if (!in.is_object()) return ktl::Error(ktl::ErrorKind::BadInput, "expected a JSON object");
  const auto& m = ModelFor<T>();
  const auto& cols = m.Def().columns;
  for (size_t i = 0; i < cols.size(); ++i) {
    auto it = in.find(cols[i].json);
    if (it == in.end()) continue;
    if (cols[i].type == ColumnType::Text && !it->is_string() && !it->is_null())
      return ktl::Error(ktl::ErrorKind::BadInput, "invalid value for '" + cols[i].json + "'");
    auto v = ValueFromJson(cols[i], *it, cols[i].json);
    if (!v.ok()) return ktl::Error(ktl::ErrorKind::BadInput, "invalid value for '" + cols[i].json + "'");
    m.Access()[i].set(record, v.value);
  }
  return {};
}

// FromJson for the records' from_json adapters, which the JSON library calls
// (json::get): a value it cannot read is thrown as the library's own type
// error, as the library does for the values it converts itself, rather than
// leaving a half-read record behind without a word.
template <typename T>
void FromJsonOrThrow(const nlohmann::json& in, T& record) {
  if (auto err = FromJson(in, record)) throw nlohmann::json::type_error::create(302, err.message(), &in);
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
