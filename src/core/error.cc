/*
 * Builds immutable errors and searches their causes; an empty Error has no Impl and reads from two
 * shared empty constants, so the accessors can return references.
 */
#include "core/error.h"

namespace mivo {

namespace {
const std::string kEmptyText;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), {}}));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), std::move(causes)}));
}

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmptyText; }

const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : kNoCauses; }

Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return {};
  return Error::WithCauses(fmt::format("{}: {}", prefix, cause.Text()), {cause});
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.SameInstance(target)) return true;
  // Searches depth first. Causes exist before the error that holds them, so the search cannot
  // loop. Equal texts do not match.
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace mivo
