#include "index/binary_entry.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace mivo::index {

// Layout, integers and doubles little-endian:
//   u8 format version, u64 size of the JSON value,
//   u32 size of Parent, Parent, u32 size of Content, Content,
//   u32 number of vector elements, the elements as IEEE 754 doubles.

namespace {

constexpr uint8_t kVersion = 1;

template <typename U>
U ToLittle(U v) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
  return v;
}

template <typename U>
void PutInt(std::string& out, U v) {
  v = ToLittle(v);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void PutText(std::string& out, const std::string& text) {
  PutInt(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Reads from the front of the value; every read fails once the value is too short.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  template <typename U>
  bool Int(U& v) {
    if (in_.size() < sizeof v) return false;
    std::memcpy(&v, in_.data(), sizeof v);
    v = ToLittle(v);
    in_.remove_prefix(sizeof v);
    return true;
  }

  bool Text(std::string& out) {
    uint32_t n = 0;
    if (!Int(n) || in_.size() < n) return false;
    out.assign(in_.data(), n);
    in_.remove_prefix(n);
    return true;
  }

  std::string_view rest() const { return in_; }

 private:
  std::string_view in_;
};

}  // namespace

std::string EncodeBinaryEntry(const Entry& entry, size_t json_size) {
  std::string out;
  out.reserve(1 + 8 + 4 + entry.Parent.size() + 4 + entry.Content.size() + 4 +
              entry.Vector.size() * sizeof(double));
  out.push_back(static_cast<char>(kVersion));
  PutInt(out, static_cast<uint64_t>(json_size));
  PutText(out, entry.Parent);
  PutText(out, entry.Content);
  PutInt(out, static_cast<uint32_t>(entry.Vector.size()));
  for (double v : entry.Vector) PutInt(out, std::bit_cast<uint64_t>(v));
  return out;
}

std::optional<Entry> DecodeBinaryEntry(std::string_view key, std::string_view value,
                                       size_t json_size) {
  Reader r(value);
  uint8_t version = 0;
  uint64_t size = 0;
  Entry e;
  uint32_t count = 0;
  if (!r.Int(version) || version != kVersion || !r.Int(size) || size != json_size ||
      !r.Text(e.Parent) || !r.Text(e.Content) || !r.Int(count) ||
      r.rest().size() != uint64_t{count} * sizeof(double)) {
    return std::nullopt;
  }
  e.Vector.resize(count);
  if (count > 0) std::memcpy(e.Vector.data(), r.rest().data(), r.rest().size());
  bool finite = true;
  for (double& v : e.Vector) {
    if constexpr (std::endian::native == std::endian::big) {
      v = std::bit_cast<double>(std::byteswap(std::bit_cast<uint64_t>(v)));
    }
    finite &= std::isfinite(v);
  }
  // The JSON form holds only finite numbers, so anything else is damage.
  if (!finite) return std::nullopt;
  e.Name = key;
  return e;
}

}  // namespace mivo::index
