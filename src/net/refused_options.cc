/*
 * Keeps triples of server, model and option in one set, with a mutex held for each lookup and
 * insertion.
 */
#include "net/refused_options.h"

namespace mivo::net {

RefusedOptions& RefusedOptions::Process() {
  static RefusedOptions memory;
  return memory;
}

bool RefusedOptions::Record(std::string_view server, std::string_view model,
                            std::string_view option) {
  std::lock_guard lock(mu_);
  // The set ignores a triple it already holds, and second is then false.
  return refused_.emplace(std::string(server), std::string(model), std::string(option)).second;
}

bool RefusedOptions::Refused(std::string_view server, std::string_view model,
                             std::string_view option) const {
  std::lock_guard lock(mu_);
  return refused_.contains(Key(server, model, option));
}

}  // namespace mivo::net
