#pragma once
// Field-by-field JSON mapping of the service records.
//
// A record lists its members once, as (JSON key, member pointer) pairs in a
// static Fields(); reading and writing both walk that list. Reading is lenient:
// a member that is missing, null or of the wrong JSON type leaves its field at
// the default, and the other fields are still filled. Writing keeps the order
// of the list and fails only on text that is not valid UTF-8.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace ktl_api_sdk::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class C, class M>
struct Field {
  const char* key;
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> F(const char* key, M C::*member) {
  return {key, member};
}

template <class T>
concept Record = requires { T::Fields(); };

// An RFC 3339 time (date, time and zone). Text that is not in that form is not
// read: the value stays empty.
struct Timestamp {
  std::string Text;  // as the service wrote it; empty when absent or unreadable
  int64_t Unix = 0;  // seconds since the epoch, zone applied
  int32_t Nanos = 0;

  bool IsZero() const { return Text.empty(); }
  static std::optional<Timestamp> Parse(const std::string& text);
};

// ---- reading ----
inline void Read(const Json& j, std::string& out) {
  if (j.is_string()) out = j.get<std::string>();
}
inline void Read(const Json& j, int64_t& out) {
  // A number beyond the field's range does not fit it, as a text does not.
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return;
  if (j.is_number_integer()) out = j.get<int64_t>();
}
inline void Read(const Json& j, bool& out) {
  if (j.is_boolean()) out = j.get<bool>();
}
inline void Read(const Json& j, Json& out) { out = j; }
inline void Read(const Json& j, Timestamp& out) {
  if (!j.is_string()) return;
  if (auto t = Timestamp::Parse(j.get<std::string>())) out = *t;
}
template <Record T>
void Read(const Json& j, T& out);
template <class X>
void Read(const Json& j, std::vector<X>& out);
template <class X>
void Read(const Json& j, std::map<std::string, X>& out);

template <class X>
void Read(const Json& j, std::vector<X>& out) {
  if (!j.is_array()) return;
  out.clear();
  out.reserve(j.size());
  for (const auto& element : j) {
    X item{};
    Read(element, item);
    out.push_back(std::move(item));
  }
}

template <class X>
void Read(const Json& j, std::map<std::string, X>& out) {
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    X item{};
    Read(value, item);
    out[key] = std::move(item);
  }
}

template <Record T>
void Read(const Json& j, T& out) {
  if (!j.is_object()) return;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              auto it = j.find(field.key);
              if (it != j.end()) Read(*it, out.*(field.member));
            }(),
            ...);
      },
      T::Fields());
}

// Parses a reply body into a record, leniently; a body that is not JSON gives
// the empty record.
template <class T>
T Decode(const std::string& body) {
  T out{};
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) Read(j, out);
  return out;
}

// ---- writing ----
inline OrderedJson Write(const std::string& v) { return OrderedJson(v); }
inline OrderedJson Write(int64_t v) { return OrderedJson(v); }
inline OrderedJson Write(bool v) { return OrderedJson(v); }
inline OrderedJson Write(const Json& v) { return OrderedJson(v); }
inline OrderedJson Write(const Timestamp& v) { return OrderedJson(v.Text); }
template <Record T>
OrderedJson Write(const T& record);
template <class X>
OrderedJson Write(const std::vector<X>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : list) out.push_back(Write(item));
  return out;
}
template <class X>
OrderedJson Write(const std::map<std::string, X>& map) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, value] : map) out[key] = Write(value);
  return out;
}
template <Record T>
OrderedJson Write(const T& record) {
  OrderedJson out = OrderedJson::object();
  std::apply([&](const auto&... field) { ((out[field.key] = Write(record.*(field.member))), ...); },
             T::Fields());
  return out;
}

// The JSON text of a record, members in the order the record lists them.
// Fails (no value) when a text is not valid UTF-8.
template <class T>
std::optional<std::string> Encode(const T& value) {
  try {
    return Write(value).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace ktl_api_sdk::json
