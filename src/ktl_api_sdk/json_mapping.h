#pragma once
// Field-by-field JSON mapping of the service records.
//
// A record lists its members once, as (JSON key, member pointer) pairs in a
// static Fields(); reading and writing both walk that list. Reading is lenient:
// a member that is missing, null or of the wrong JSON type leaves its field at
// the default, and the other fields are still filled. Writing keeps the order
// of the list; bytes that are not UTF-8 are written as U+FFFD.
#include <cstdint>
#include <initializer_list>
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

// A list of a request record. One the caller never filled is written as null,
// one filled with nothing as []: `= {}` leaves it unfilled, `List<T>::Empty()`
// (or any std::vector, empty or not) fills it.
template <class T>
class List {
 public:
  List() = default;
  List(std::initializer_list<T> items) : items_(items), filled_(true) {}
  List(std::vector<T> items) : items_(std::move(items)), filled_(true) {}
  static List Empty() { return List(std::vector<T>{}); }

  bool filled() const { return filled_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const T& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  void push_back(T item) {
    items_.push_back(std::move(item));
    filled_ = true;
  }
  const std::vector<T>& items() const { return items_; }
  bool operator==(const List&) const = default;

 private:
  std::vector<T> items_;
  bool filled_ = false;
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
void Read(const Json& j, List<X>& out);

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

// A stored request read back: null (or absent) stays unfilled, so it is
// written as null again; an array, even an empty one, fills the list.
template <class X>
void Read(const Json& j, List<X>& out) {
  if (!j.is_array()) return;
  std::vector<X> items;
  Read(j, items);
  out = List<X>(std::move(items));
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

// The deepest nesting of arrays and objects a reply body may have. Reading,
// copying and logging a record walk its nesting on the stack, and no record of
// the service nests anywhere near this deep.
inline constexpr size_t kMaxNesting = 64;

// Whether the JSON text nests arrays and objects at most `limit` deep (one
// pass; brackets inside texts do not count).
bool NestingWithin(const std::string& text, size_t limit);

// The most values a reply body may hold in its arrays and objects. Each
// element of a list becomes a record of hundreds of bytes, so the body's size
// cap alone would let a reply of "{}," elements take many gigabytes; no reply
// of the service comes near this many.
inline constexpr size_t kMaxValues = 500000;

// Whether the JSON text holds at most `limit` values in its arrays and
// objects, counted as the openings and separators outside texts (one pass).
bool ValuesWithin(const std::string& text, size_t limit);

// Logs that a reply body beyond those bounds was read as the empty record.
void LogUnreadBody(size_t bytes);

// Parses a reply body into a record, leniently; a body that is not JSON, or
// is nested deeper than kMaxNesting, or holds more than kMaxValues values,
// gives the empty record.
template <class T>
T Decode(const std::string& body) {
  T out{};
  if (!NestingWithin(body, kMaxNesting) || !ValuesWithin(body, kMaxValues)) {
    LogUnreadBody(body.size());
    return out;
  }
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
OrderedJson Write(const List<X>& list) {
  if (!list.filled()) return OrderedJson();
  return Write(list.items());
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

// The text of a JSON value. Bytes of its texts that are not UTF-8 are written
// as U+FFFD, and `replaced` says whether that happened.
template <class J>
std::string DumpReplacingInvalidUtf8(const J& value, bool& replaced) {
  replaced = false;
  try {
    return value.dump();
  } catch (const nlohmann::json::type_error&) {
    replaced = true;
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
  }
}

// Logs, once for the call named by `call`, that text which is not UTF-8 was
// sent with U+FFFD in place of the bad bytes (the text itself is not logged).
void LogReplacedUtf8(const std::string& call);

// The JSON text of a record (members in the order the record lists them) or of
// a map (keys ascending); bytes that are not UTF-8 become U+FFFD.
template <class T>
std::string Encode(const T& value, bool& replaced) {
  return DumpReplacingInvalidUtf8(Write(value), replaced);
}
template <class T>
std::string Encode(const T& value) {
  bool replaced = false;
  return Encode(value, replaced);
}

}  // namespace ktl_api_sdk::json
