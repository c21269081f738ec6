#pragma once
// The one shape that crosses a command boundary: a value, or one human-readable error text.

#include <string>
#include <utility>
#include <variant>

namespace velmora {

struct Error {
  std::string text;
};

struct Unit {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

// A command or operation with nothing to return but success.
using Status = Result<Unit>;
inline Status ok_status() { return Status(Unit{}); }

// A JSON value already written as compact text, exactly as it is answered to the page.
using JsonText = std::string;

}  // namespace velmora
