// Errors as values.
//
// An Error carries a fixed, human-readable text and optionally wraps an inner
// error; its message reads "text: inner". Sentinel errors are created once
// (usually as function-local statics behind an accessor) and compared by
// identity with Is(), which also looks through wrapping.
//
//   const Error& ErrTruncatedInput();          // sentinel accessor
//   return std::unexpected(Error::Wrap("reading key", err));
//   if (err.Is(ErrTruncatedInput())) ...
//
// Results are std::expected<T, Error>; Status is the value-less form.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kovra {

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string text);
  // An error whose message is "text: <inner message>". The result is a new
  // identity, but Is() sees through it to the inner error.
  static Error Wrap(std::string text, const Error& inner);

  // The whole message: own text, then ": " and the inner message, if any.
  std::string Message() const;
  // Only this error's own text, without the wrapped inner error.
  const std::string& Text() const;
  // The wrapped error, or nullptr.
  const Error* Inner() const;

  // True when this error, or any error it wraps, is the very same error
  // value as `sentinel` (identity, not text).
  bool Is(const Error& sentinel) const;
  // Identity comparison of this error alone.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::unique_ptr<Error> inner;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for `return Fail("...")` in functions returning Result/Status.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error::New(std::move(text)));
}
inline std::unexpected<Error> Fail(const Error& err) {
  return std::unexpected(err);
}
inline std::unexpected<Error> Fail(std::string text, const Error& inner) {
  return std::unexpected(Error::Wrap(std::move(text), inner));
}

}  // namespace kovra
