/*
 * Carries either a call's result or its failure message in one variant, whose index alone decides
 * success, so even an empty message is a failure. Test ok() before value(), which throws
 * std::bad_variant_access on a failure.
 */
#pragma once
// A value or the message text the chat windows show for a failure.
#include <string>
#include <utility>
#include <variant>

namespace korvane::secure_chat {

struct Done {
  bool operator==(const Done&) const = default;
};

template <typename T>
class Outcome {
 public:
  static Outcome success(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
  static Outcome failure(std::string message) { return Outcome(std::in_place_index<1>, std::move(message)); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  // Empty on success.
  std::string error() const { return ok() ? std::string() : std::get<1>(state_); }

 private:
  // Choosing by index keeps Outcome<std::string> unambiguous, where both alternatives have the
  // same type.
  template <size_t I, typename V>
  Outcome(std::in_place_index_t<I> index, V&& v) : state_(index, std::forward<V>(v)) {}
  std::variant<T, std::string> state_;
};

using Status = Outcome<Done>;

}  // namespace korvane::secure_chat
