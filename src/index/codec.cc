#include "index/codec.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/text_format.h"

namespace mivo::index {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The JSON writer prints every double with a fraction ("1.0"); a whole number held as an integer
// prints in its shortest form ("1") and reads back to the same double. Negative zero keeps its
// sign only as a double, and from 1e15 on the exponent form is the shorter one.
ordered_json Number(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 1e15 && !(v == 0 && std::signbit(v))) {
    return static_cast<int64_t>(v);
  }
  return v;
}

std::expected<json, Error> Parse(std::string_view value) {
  json j = json::parse(value.begin(), value.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(Error::New("value is not valid JSON"));
  if (!j.is_object()) return std::unexpected(Error::New("value is not a JSON object"));
  return j;
}

// A string field; absent or null leaves it empty.
Error ReadString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("{} is not a string", Quote(key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::string EncodeEntry(const Entry& entry) {
  ordered_json j = ordered_json::object();
  j["Name"] = entry.Name;
  j["Parent"] = entry.Parent;
  j["Content"] = entry.Content;
  if (entry.Vector.empty()) {
    j["Vector"] = nullptr;
  } else {
    ordered_json vec = ordered_json::array();
    vec.get_ref<ordered_json::array_t&>().reserve(entry.Vector.size());
    for (double v : entry.Vector) vec.push_back(Number(v));
    j["Vector"] = std::move(vec);
  }
  return ToJSON(j);
}

std::expected<Entry, Error> DecodeEntry(std::string_view value) {
  auto j = Parse(value);
  if (!j) return std::unexpected(j.error());
  Entry e;
  for (auto [key, field] : {std::pair{"Name", &e.Name}, std::pair{"Parent", &e.Parent},
                            std::pair{"Content", &e.Content}}) {
    if (Error err = ReadString(*j, key, *field)) return std::unexpected(err);
  }
  auto it = j->find("Vector");
  if (it == j->end() || it->is_null()) return e;
  if (!it->is_array()) return std::unexpected(Error::New("\"Vector\" is not an array"));
  e.Vector.reserve(it->size());
  for (const json& v : *it) {
    if (!v.is_number()) return std::unexpected(Error::New("\"Vector\" holds a non-number"));
    double d = v.get<double>();
    // An overlong literal reads as infinity, which would poison every score.
    if (!std::isfinite(d))
      return std::unexpected(Error::New("\"Vector\" holds a non-finite number"));
    e.Vector.push_back(d);
  }
  return e;
}

std::string EncodeCheckpoint(const Checkpoint& checkpoint) {
  ordered_json j = ordered_json::object();
  j["name"] = checkpoint.Name;
  j["last_modified"] = FormatTime(checkpoint.LastModified);
  return ToJSON(j);
}

std::expected<Checkpoint, Error> DecodeCheckpoint(std::string_view value) {
  auto j = Parse(value);
  if (!j) return std::unexpected(j.error());
  Checkpoint c;
  if (Error err = ReadString(*j, "name", c.Name)) return std::unexpected(err);
  std::string time;
  if (Error err = ReadString(*j, "last_modified", time)) return std::unexpected(err);
  if (time.empty()) return std::unexpected(Error::New("\"last_modified\" is missing"));
  auto t = ParseTime(time);
  if (!t) return std::unexpected(t.error());
  c.LastModified = *t;
  return c;
}

}  // namespace mivo::index
