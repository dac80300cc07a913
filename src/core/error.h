// Error values: the way every operation of the system reports failure.
//
// An Error is a cheap, immutable, shareable value. An empty Error means "no error". A non-empty
// one has a text and zero or more causes. Sentinels are Errors created once and compared by
// identity: Is(err, sentinel) is true when err is that very instance or wraps it anywhere in its
// chain. Thread-safe: an Error is never modified after creation.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with this text and no cause. Each call makes a distinct identity.
  static Error New(std::string text);
  // An error with its own text that keeps `causes` for Is() (the "%w" of a format).
  static Error WithCauses(std::string text, std::vector<Error> causes);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text; empty for no error.
  const std::string& Text() const;
  // The direct causes, outermost first.
  const std::vector<Error>& Causes() const;

  bool SameInstance(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// "prefix: " + cause's text, keeping cause. Wrapping no error gives no error.
Error Wrap(const Error& cause, std::string_view prefix);

// True when err is target or target is reachable through err's causes.
bool Is(const Error& err, const Error& target);

// An error whose text is formatted from the arguments; any Error argument is formatted as its text
// and kept as a cause, so Errorf("read %s: {}", e) behaves like Go's %w.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

}  // namespace mivo

template <>
struct fmt::formatter<mivo::Error> : fmt::formatter<std::string_view> {
  auto format(const mivo::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};

namespace mivo {

namespace error_detail {
template <typename T>
void CollectCause(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (arg) out.push_back(arg);
  }
}
}  // namespace error_detail

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (error_detail::CollectCause(causes, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Error::WithCauses(std::move(text), std::move(causes));
}

}  // namespace mivo
