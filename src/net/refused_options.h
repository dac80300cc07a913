// Request options that a server refused for a model, remembered for the rest of the process, so
// that a request the server would refuse is not sent again: Ollama answers 400 to "think" for
// models that cannot think, OpenAI to a reasoning effort for models that do not reason.
// Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace mivo::net {

class RefusedOptions {
 public:
  // The one memory of the process.
  static RefusedOptions& Process();

  // Records that `server` refused `option` for `model`; true the first time.
  bool Record(std::string_view server, std::string_view model, std::string_view option);
  bool Refused(std::string_view server, std::string_view model, std::string_view option) const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  mutable std::mutex mu_;
  std::set<Key, std::less<>> refused_;  // guarded by mu_
};

}  // namespace mivo::net
