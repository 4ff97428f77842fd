// The one vocabulary for what an operation answers when it cannot do what was asked: an HTTP status code with
// its message. Operations that can be refused return a `Status` or a `Result<T>` by value; exceptions are
// left for the unexpected and end as a 500 at the connection boundary. No caller compares message texts to
// learn what happened: the code says it. Plain values; any thread.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace core {

// Said when the database gave no message of its own.
inline constexpr std::string_view kDatabaseFailed = "数据库操作失败";

class Status {
 public:
  // Success.
  Status() = default;
  // A refusal (code 400 and above) with the message the client reads.
  static Status refuse(int code, std::string message) { return Status(code, std::move(message)); }
  // A failed database write: the database's own message when it gave one, else `fallback`.
  static Status databaseFailure(int code, std::string_view databaseMessage,
                                std::string_view fallback = kDatabaseFailed) {
    return Status(code, std::string(databaseMessage.empty() ? fallback : databaseMessage));
  }

  bool ok() const { return code_ < 400; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code_ = 200;
  std::string message_;
};

// A value, or the refusal that stands in its place.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor): returned by value
  Result(Status refusal) : state_(std::move(refusal)) {  // NOLINT(google-explicit-constructor)
    assert(!std::get<Status>(state_).ok());
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<T>(state_); }
  const T& operator*() const { return std::get<T>(state_); }
  T* operator->() { return &std::get<T>(state_); }
  const T* operator->() const { return &std::get<T>(state_); }
  // The refusal; only when !ok().
  const Status& status() const { return std::get<Status>(state_); }

 private:
  std::variant<T, Status> state_;
};

// What an operation that returns data answers: its data JSON with 200, or 201 when it created something, or
// the refusal that stands in its place.
class Outcome {
 public:
  static Outcome ok(std::string dataJson) { return Outcome(200, std::move(dataJson)); }
  static Outcome created(std::string dataJson) { return Outcome(201, std::move(dataJson)); }
  Outcome(Status refusal) : status_(std::move(refusal)) {  // NOLINT(google-explicit-constructor)
    assert(!status_.ok());
  }

  bool ok() const { return status_.ok(); }
  int code() const { return ok() ? code_ : status_.code(); }
  const std::string& message() const { return status_.message(); }
  const std::string& data() const { return data_; }
  std::string takeData() { return std::move(data_); }
  const Status& status() const { return status_; }

 private:
  Outcome(int code, std::string dataJson) : code_(code), data_(std::move(dataJson)) {}
  int code_ = 200;
  std::string data_ = "null";
  Status status_;
};

}  // namespace core
