// An immutable value held once and shared by every copy of its holder.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>

namespace zuvant {

// Copies of a holder cost a reference count, not a copy of the value; the value is never changed
// in place (assigning gives the holder a value of its own), so holders on several threads may
// share one. A holder made empty reads as a default T. Holders compare by value.
template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(T value) : value_(std::make_shared<const T>(std::move(value))) {}  // NOLINT
  // A list of items, for containers: `holder = {a, b}`.
  SharedValue(std::initializer_list<typename T::value_type> items) : SharedValue(T(items)) {}

  const T& get() const { return value_ ? *value_ : empty_value(); }
  operator const T&() const { return get(); }  // NOLINT

  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  decltype(auto) operator[](size_t i) const { return get()[i]; }
  decltype(auto) back() const { return get().back(); }

  void clear() { value_.reset(); }
  // Whether the two hold the very same value, not only equal ones.
  bool shares(const SharedValue& other) const { return value_ && value_ == other.value_; }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    return a.value_ == b.value_ || a.get() == b.get();
  }

 private:
  static const T& empty_value() {
    static const T value{};
    return value;
  }
  std::shared_ptr<const T> value_;
};

}  // namespace zuvant
