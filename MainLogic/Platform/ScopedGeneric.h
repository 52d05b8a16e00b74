// One owner for every kind of system resource that is a plain value: a
// descriptor, a handle. Each kind says in a small traits structure which
// value means "none", which values are real and how one is given back; the
// owner does the rest alike for all of them.
//
// Traits provide:
//   using Value = ...;                      // the resource's type
//   static Value Invalid();                 // the value that means "none"
//   static bool IsValid(Value value);       // a real resource?
//   static void Free(Value value);          // gives a real one back, keeping
//                                           // the thread's last error
#pragma once

#include <cassert>
#include <utility>

namespace Platform {

// Owns one resource (or none) and gives it back at destruction. Move-only.
// Giving back never changes the error a caller is about to report: the one
// of the call that failed, never that of the clean-up after it.
template <class Traits>
class ScopedGeneric {
 public:
  using Value = typename Traits::Value;

  ScopedGeneric() = default;
  explicit ScopedGeneric(Value value) : value_(value) {}
  ~ScopedGeneric() { Reset(); }
  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.Release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;

  Value Get() const { return value_; }
  bool Valid() const { return Traits::IsValid(value_); }

  // Gives the resource up without giving it back, to an owner that will;
  // dropping the answer would leak it.
  [[nodiscard]] Value Release() { return std::exchange(value_, Traits::Invalid()); }

  // Gives back the resource held, if any, and holds `value` instead. Handing
  // an owner the resource it already holds is a mistake of the caller (two
  // owners of one resource, or a value read with Get and put back): debug
  // builds stop on it, others keep the resource.
  void Reset(Value value = Traits::Invalid()) {
    const bool same = Valid() && value_ == value;
    assert(!same && "an owner was handed the resource it already holds");
    if (Valid() && !same) Traits::Free(value_);
    value_ = value;
  }

 private:
  Value value_ = Traits::Invalid();
};

// Traits for the native part of a class: an object on the heap whose type
// only the platform's source file completes. That file defines Free, as an
// explicit specialization that deletes the object keeping the thread's last
// error; the class names these traits its friend, so that the specialization
// may name its private type.
template <class T>
struct HeapTraits {
  using Value = T*;
  static T* Invalid() { return nullptr; }
  static bool IsValid(T* value) { return value != nullptr; }
  static void Free(T* value);
};

}  // namespace Platform
