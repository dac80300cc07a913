/*
 * Converts a session's records to JSON text and back. EncodeRecords writes every field, while
 * DecodeRecords insists only on the session id, the request list, each request's number and before
 * tree, and each file's path; other fields get defaults when absent. Decoding reports bad input as
 * an Error instead of throwing.
 */
#include "checkpoint/record.h"

#include <nlohmann/json.hpp>

namespace mivo::checkpoint {

std::string EncodeRecords(const SessionRecords& records) {
  nlohmann::ordered_json j;
  j["session_id"] = records.session_id;
  j["requests"] = nlohmann::ordered_json::array();
  for (const RequestRecord& r : records.requests) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const FileChange& f : r.files) {
      // A bare char would be stored as a number, 'M' as 77, so the status becomes a one-letter
      // string.
      files.push_back({{"path", f.path}, {"status", std::string(1, f.status)}});
    }
    nlohmann::ordered_json modes = nlohmann::ordered_json::object();
    for (const auto& [path, mode] : r.modes) modes[path] = mode;
    j["requests"].push_back({{"number", r.number},
                             {"time", r.time},
                             {"first_line", r.first_line},
                             {"before", r.before},
                             {"after", r.after},
                             {"files", files},
                             {"modes", modes},
                             {"commands_ran", r.commands_ran},
                             {"undone", r.undone},
                             {"history_len", r.history_len}});
  }
  return j.dump(1) + "\n";
}

std::expected<SessionRecords, Error> DecodeRecords(const std::string& text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    SessionRecords records;
    records.session_id = j.at("session_id").get<std::string>();
    for (const nlohmann::json& r : j.at("requests")) {
      RequestRecord rec;
      rec.number = r.at("number").get<int64_t>();
      // value() fills in for a missing key only; a key of the wrong type still throws.
      rec.time = r.value("time", "");
      rec.first_line = r.value("first_line", "");
      rec.before = r.at("before").get<std::string>();
      rec.after = r.value("after", "");
      for (const nlohmann::json& f : r.value("files", nlohmann::json::array())) {
        std::string status = f.value("status", "M");
        rec.files.push_back({f.at("path").get<std::string>(), status.empty() ? 'M' : status[0]});
      }
      // items() refers to the object it walks, so that object needs a name that outlives the loop.
      const nlohmann::json modes = r.value("modes", nlohmann::json::object());
      for (const auto& [path, mode] : modes.items()) {
        rec.modes[path] = mode.get<uint32_t>();
      }
      rec.commands_ran = r.value("commands_ran", false);
      rec.undone = r.value("undone", false);
      // The default's type decides what is read, hence int64_t rather than a plain int.
      rec.history_len = r.value("history_len", int64_t{-1});
      records.requests.push_back(std::move(rec));
    }
    return records;
  } catch (const std::exception& e) {
    // Syntax errors, missing keys and wrong types all end here, and the partly filled records are
    // dropped.
    return std::unexpected(Error::New(std::string("checkpoint records: ") + e.what()));
  }
}

}  // namespace mivo::checkpoint
