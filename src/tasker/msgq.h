#pragma once
// Job kinds of the queue. A kind is a record whose fields are the job's input
// (stored in the row as compact JSON: field names as keys, in field order)
// and which knows its topic, schedule, time-out and claim limit:
//
//   struct EmailsTask : tasker::Job<EmailsTask> {
//     std::string Name;
//     int64_t FetchInterval = 0;
//     static constexpr auto Fields() {
//       return std::make_tuple(tasker::F("Name", &EmailsTask::Name),
//                              tasker::F("FetchInterval", &EmailsTask::FetchInterval));
//     }
//     ... Concurency, Exec, TaskSpec, Timeout, Topic
//   };
//
// EncodeInput is the one serialiser of inputs: rows and the duplicate test
// compare texts it produced.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tasker {

class MsgQ {
 public:
  virtual ~MsgQ() = default;
  // At most this many rows of the kind are claimed by one consume pass.
  virtual int Concurency() const = 0;
  // Runs one job; the receiver holds the job's input.
  virtual ktl::Error Exec(uint64_t workerId) = 0;
  // A fresh, empty record of the same kind.
  virtual std::unique_ptr<MsgQ> New() const = 0;
  // Six-field cron specification, seconds first.
  virtual std::string TaskSpec() const = 0;
  // Milliseconds; the time-out MsgQPublish stores.
  virtual int64_t Timeout() const = 0;
  virtual std::string Topic() const = 0;

  // The input: every field under its name, in field order.
  virtual nlohmann::ordered_json Input() const = 0;
  // Reads an input into the record: present keys of the right kind replace
  // the fields, absent keys and nulls leave them; a key of another kind, or
  // input that is not an object, is an error.
  virtual ktl::Error Decode(const nlohmann::json& input) = 0;
};

// One field of a job record.
template <typename T, typename M>
struct Field {
  const char* name;
  M T::*member;
};
template <typename T, typename M>
constexpr Field<T, M> F(const char* name, M T::*member) {
  return {name, member};
}

namespace detail {
template <typename M>
void Put(nlohmann::ordered_json& out, const char* name, const M& value) {
  out[name] = value;
}
template <typename M>
ktl::Error Take(const nlohmann::json& in, const char* name, M& value) {
  auto it = in.find(name);
  if (it == in.end() || it->is_null()) return {};
  bool fits;
  if constexpr (std::is_same_v<M, bool>) fits = it->is_boolean();
  else if constexpr (std::is_integral_v<M>) fits = it->is_number_integer();
  else fits = it->is_string();
  if (!fits) return ktl::Error(ktl::ErrorKind::BadInput, std::string("cannot decode field ") + name + " from " + it->type_name());
  if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    if (it->is_number_unsigned() && it->template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return ktl::Error(ktl::ErrorKind::BadInput, std::string("field ") + name + " is out of range");
  }
  value = it->template get<M>();
  return {};
}
}  // namespace detail

// Input and Decode written once over the record's Fields().
template <typename Derived>
class Job : public MsgQ {
 public:
  nlohmann::ordered_json Input() const override {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const auto& self = static_cast<const Derived&>(*this);
    std::apply([&](const auto&... f) { (detail::Put(out, f.name, self.*(f.member)), ...); }, Derived::Fields());
    return out;
  }
  ktl::Error Decode(const nlohmann::json& in) override {
    if (in.is_null()) return {};
    if (!in.is_object()) return ktl::Error(ktl::ErrorKind::BadInput, "job input is not an object");
    auto& self = static_cast<Derived&>(*this);
    ktl::Error err;
    std::apply([&](const auto&... f) { ((err ? void() : void(err = detail::Take(in, f.name, self.*(f.member)))), ...); },
               Derived::Fields());
    return err;
  }
  std::unique_ptr<MsgQ> New() const override { return std::make_unique<Derived>(); }
};

// The record's input as compact JSON (no blanks, field order). Texts that
// are not valid UTF-8 are an error.
ktl::Result<std::string> EncodeInput(const MsgQ& record);

// Registers the kind with the process's task scheduler under its topic and
// specification (read now); each tick runs MsgQConsume on this record. A
// registration of the same topic is replaced. Nothing is written to the table.
ktl::Error MsgQInitTask(std::shared_ptr<const MsgQ> record);

// Inserts a "pending" row {topic, Timeout(), retry 0, input, worker id 0}.
ktl::Error MsgQPublish(const MsgQ& record);
// The same with the given time-out (whole milliseconds, truncated) and retry count.
ktl::Error MsgQPublishWithRetry(const MsgQ& record, std::chrono::duration<double> timeout, int64_t retry);

// One tick of the kind: a consume pass over its topic with MsgQHandler.
ktl::Error MsgQConsume(std::shared_ptr<const MsgQ> record);
// The pass's handler: decodes a row's input into a New() record of the kind
// (input that is not JSON, or does not decode, is the job's error) and runs
// its Exec.
std::function<ktl::Error(const std::string& input, uint64_t workerId)> MsgQHandler(
    std::shared_ptr<const MsgQ> record);

}  // namespace tasker
