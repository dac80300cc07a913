// Sets environment variables for one test and restores the previous values afterwards. Not
// thread-safe: the environment is the process's.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace mivo::testing {

class ScopedEnv {
 public:
  // Clears every variable the backends read, so the machine's own settings play no part.
  ScopedEnv() {
    for (const char* name :
         {"OLLAMA_HOST", "OLLAMA_MODEL", "OLLAMA_EMBED_MODEL", "OPENAI_BASE_URL", "OPENAI_MODEL",
          "OPENAI_EMBEDDING_MODEL", "OPENAI_USE_CHAT_COMPLETIONS", "OPENAI_API_KEY",
          "OPENAI_ORG_ID", "OPENAI_PROJECT_ID", "OLLAMA_NUM_CTX"}) {
      Unset(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace mivo::testing
