// A fast path for decoding the small JSON objects of a reply stream: walks the text once (SAX)
// without building a tree, keeps the path of keys to the current value, and hands each scalar and
// each opened container to the derived scanner. A scanner returns false for anything it does not
// handle itself (a type it does not expect, a structure it leaves to the full decoder); the caller
// then decodes the text as a tree, which also gives the precise error text. An object that repeats
// a key (or holds very many) is always left to the full decoder, whose rule, the last value wins,
// a scan of values in order cannot follow. Not thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::net {

struct JsonScalar {
  enum class Kind { kNull, kBool, kInt, kFloat, kString };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  const std::string* s = nullptr;
};

// Derived must provide:
//   bool OnScalar(const JsonScalar& v);      // a value at Depth(), under Key(Depth())
//   bool OnContainer(bool is_array);        // a container opened at Depth(), under Key(Depth())
template <typename Derived>
class JsonScan {
 public:
  // True when the whole text was scanned and the scanner handled everything.
  bool Scan(std::string_view text) {
    depth_ = 0;
    return nlohmann::json::sax_parse(text, static_cast<Derived*>(this));
  }

  // SAX interface of nlohmann::json.
  using json = nlohmann::json;
  bool null() { return Scalar({JsonScalar::Kind::kNull}); }
  bool boolean(bool v) { return Scalar({JsonScalar::Kind::kBool, v}); }
  bool number_integer(json::number_integer_t v) {
    return Scalar({JsonScalar::Kind::kInt, false, v});
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(INT64_MAX)) return Scalar({JsonScalar::Kind::kFloat});
    return Scalar({JsonScalar::Kind::kInt, false, static_cast<int64_t>(v)});
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return Scalar({JsonScalar::Kind::kFloat});
  }
  bool string(json::string_t& v) { return Scalar({JsonScalar::Kind::kString, false, 0, &v}); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(true); }
  bool end_array() { return Close(); }
  bool key(json::string_t& k) {
    Frame& f = frames_[depth_ - 1];
    if (f.key_count == kMaxKeys) return false;
    for (size_t i = 0; i < f.key_count; ++i) {
      if (f.keys[i] == k) return false;
    }
    if (f.key_count == f.keys.size()) f.keys.emplace_back();
    f.keys[f.key_count++] = k;
    f.key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 protected:
  // 0 outside any container; 1 inside the top-level object, and so on.
  int Depth() const { return depth_; }
  // The key under which the current value sits in the object at `depth` (1-based); empty for an
  // array.
  const std::string& Key(int depth) const { return frames_[depth - 1].key; }
  bool InArray(int depth) const { return frames_[depth - 1].is_array; }

 private:
  // Keys per object the scan tracks for repeats; an object with more goes to the full decoder.
  static constexpr size_t kMaxKeys = 64;

  struct Frame {
    bool is_array = false;
    std::string key;  // reused between scans, so no allocation once warm
    std::vector<std::string> keys;  // the object's keys so far: the first key_count are valid
    size_t key_count = 0;
  };

  bool Scalar(const JsonScalar& v) { return static_cast<Derived*>(this)->OnScalar(v); }
  bool Open(bool is_array) {
    if (!static_cast<Derived*>(this)->OnContainer(is_array)) return false;
    if (static_cast<size_t>(depth_) == frames_.size()) frames_.emplace_back();
    frames_[depth_].is_array = is_array;
    frames_[depth_].key.clear();
    frames_[depth_].key_count = 0;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace mivo::net
