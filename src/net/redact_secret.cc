/*
 * Replaces a secret in plain text and in trees of errors. The overload for errors searches the
 * tree first, then rebuilds just the errors that mention the secret, in their own text or in a
 * cause below them.
 */
#include "net/redact_secret.h"

#include <vector>

#include "core/strings.h"

namespace mivo::net {

namespace {

bool Redacts(std::string_view secret) { return secret.size() >= kMinRedactedSecret; }

bool Mentions(const Error& err, std::string_view secret) {
  if (err.Text().find(secret) != std::string::npos) return true;
  for (const Error& cause : err.Causes()) {
    if (Mentions(cause, secret)) return true;
  }
  return false;
}

}  // namespace

std::string RedactSecret(std::string_view text, std::string_view secret) {
  if (!Redacts(secret)) return std::string(text);
  return ReplaceAll(text, secret, kRedacted);
}

Error RedactSecret(const Error& err, std::string_view secret) {
  // The length test comes before the search because an empty secret would be found in every text.
  if (!err || !Redacts(secret) || !Mentions(err, secret)) return err;
  std::vector<Error> causes;
  for (const Error& cause : err.Causes()) causes.push_back(RedactSecret(cause, secret));
  return Error::WithCauses(RedactSecret(err.Text(), secret), std::move(causes));
}

}  // namespace mivo::net
