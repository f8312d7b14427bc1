// The one error type of the core, runtime and worker, and the result-or-error
// value every fallible operation returns. No exception crosses these interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vela::core {

class VelaError {
 public:
  enum class Kind : uint8_t {
    RequiresLabels,
    Cache,
    Compilation,
    Execution,
    Pruned,
    SchemaMismatch,
    NodeNotFound,
    CycleDetected,
    Serialization,
    DataStore,
    Io,
    Other,
  };

  static VelaError requires_labels() { return VelaError(Kind::RequiresLabels); }
  static VelaError cache(std::string m) { return VelaError(Kind::Cache, std::move(m)); }
  static VelaError compilation(std::string m) { return VelaError(Kind::Compilation, std::move(m)); }
  static VelaError execution(std::string node_id, std::string message) {
    return VelaError(Kind::Execution, std::move(node_id), std::move(message));
  }
  static VelaError pruned(uint64_t step, std::string reason) {
    VelaError e(Kind::Pruned, std::move(reason));
    e.step_ = step;
    return e;
  }
  static VelaError schema_mismatch(std::string expected, std::string got) {
    return VelaError(Kind::SchemaMismatch, std::move(expected), std::move(got));
  }
  static VelaError node_not_found(std::string id) { return VelaError(Kind::NodeNotFound, std::move(id)); }
  static VelaError cycle_detected() { return VelaError(Kind::CycleDetected); }
  static VelaError serialization(std::string m) { return VelaError(Kind::Serialization, std::move(m)); }
  static VelaError data_store(std::string m) { return VelaError(Kind::DataStore, std::move(m)); }
  // An operating-system I/O failure: errno plus the platform's message.
  static VelaError io(int code, std::string message) {
    VelaError e(Kind::Io, std::move(message));
    e.step_ = static_cast<uint64_t>(static_cast<int64_t>(code));
    return e;
  }
  // From errno, with strerror's text.
  static VelaError io_errno(int code);
  static VelaError other(std::string m) { return VelaError(Kind::Other, std::move(m)); }

  Kind kind() const { return kind_; }
  // Payload accessors; which ones are meaningful depends on kind().
  const std::string& text() const { return a_; }      // single text payload, Execution node_id, SchemaMismatch expected, Pruned reason
  const std::string& node_id() const { return a_; }
  const std::string& message() const { return b_; }   // Execution message
  const std::string& expected() const { return a_; }
  const std::string& got() const { return b_; }
  const std::string& reason() const { return a_; }
  uint64_t step() const { return step_; }
  int io_code() const { return static_cast<int>(static_cast<int64_t>(step_)); }

  // What users see, e.g. as a Python RuntimeError message.
  std::string display() const;
  // Diagnostics only.
  std::string debug() const;

  bool operator==(const VelaError&) const = default;

 private:
  explicit VelaError(Kind k, std::string a = {}, std::string b = {}) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
  uint64_t step_ = 0;
};

// Result-or-error. `E` defaults to VelaError; format readers use std::string.
template <class T, class E = VelaError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error)  // NOLINT
    requires(!std::is_same_v<T, E>)
      : v_(std::in_place_index<1>, std::move(error)) {}
  // The error form, for results whose value and error share a type.
  static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  template <size_t I, class A>
  Result(std::in_place_index_t<I> tag, A&& a) : v_(tag, std::forward<A>(a)) {}
  std::variant<T, E> v_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return err_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return std::get<1>(err_); }
  E&& error() && { return std::get<1>(std::move(err_)); }

 private:
  std::variant<Unit, E> err_;
};

using Status = Result<void>;

}  // namespace vela::core

#define VELA_CONCAT_INNER(a, b) a##b
#define VELA_CONCAT(a, b) VELA_CONCAT_INNER(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define VELA_TRY(expr)                                  \
  do {                                                  \
    auto&& vela_try_r_ = (expr);                        \
    if (!vela_try_r_.ok()) return std::move(vela_try_r_).error(); \
  } while (0)

// `VELA_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define VELA_ASSIGN_OR_RETURN(lhs, expr) \
  VELA_ASSIGN_OR_RETURN_IMPL(VELA_CONCAT(vela_aor_, __LINE__), lhs, expr)
#define VELA_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  lhs = std::move(tmp).value()
