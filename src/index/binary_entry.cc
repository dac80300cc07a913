#include "index/binary_entry.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "index/similarity.h"

namespace mivo::index {

// Layout, integers and doubles little-endian:
//   u8 format version, u64 size of the JSON value,
//   u32 size of Parent, Parent, u32 size of Content, Content,
//   u32 number of vector elements, the vector's norm as a double,
//   the elements as IEEE 754 doubles.
// Version 1 had no norm; its copies are made anew like any other that does not read.
//
// Layout of a summary, likewise:
//   u8 format version, u64 size of the JSON value,
//   u32 size of Parent, Parent, u32 size of Content, Content,
//   u32 number of vector elements, the vector's norm as a double,
//   u8 1 when an approximation follows (0 when none does), and then
//   the scale and the error as IEEE 754 floats and the codes, one signed byte per element.
//
// Layout of a snapshot: u8 format version, then for each entry in byte order of the keys:
//   u32 size of the key, the key, u32 size of its summary, the summary.

namespace {

constexpr uint8_t kVersion = 2;
constexpr uint8_t kSummaryVersion = 1;
constexpr uint8_t kSnapshotVersion = 1;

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

void PutDouble(std::string& out, double v) { PutInt(out, std::bit_cast<uint64_t>(v)); }
void PutFloat(std::string& out, float v) { PutInt(out, std::bit_cast<uint32_t>(v)); }

void PutText(std::string& out, std::string_view text) {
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

  bool Double(double& v) {
    uint64_t bits = 0;
    if (!Int(bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
  }

  bool Float(float& v) {
    uint32_t bits = 0;
    if (!Int(bits)) return false;
    v = std::bit_cast<float>(bits);
    return true;
  }

  bool Text(std::string_view& out) {
    uint32_t n = 0;
    if (!Int(n) || in_.size() < n) return false;
    out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }

  std::string_view rest() const { return in_; }

 private:
  std::string_view in_;
};

// What both forms begin with.
struct Head {
  uint64_t json_size = 0;
  std::string_view parent;
  std::string_view content;
  uint32_t dim = 0;
  double norm = 0;
};

void PutHead(std::string& out, uint8_t version, const Head& head) {
  out.push_back(static_cast<char>(version));
  PutInt(out, head.json_size);
  PutText(out, head.parent);
  PutText(out, head.content);
  PutInt(out, head.dim);
  PutDouble(out, head.norm);
}

// False unless the value begins with a head of `version` whose norm is a length: infinite when
// the squares overflow, never NaN or negative.
bool ReadHead(Reader& r, uint8_t version, Head& head) {
  uint8_t found = 0;
  return r.Int(found) && found == version && r.Int(head.json_size) && r.Text(head.parent) &&
         r.Text(head.content) && r.Int(head.dim) && r.Double(head.norm) && head.norm >= 0;
}

}  // namespace

std::string EncodeBinaryEntry(const Entry& entry, size_t json_size) {
  const auto dim = static_cast<uint32_t>(entry.Vector.size());
  std::string out;
  out.reserve(1 + 8 + 4 + entry.Parent.size() + 4 + entry.Content.size() + 4 + 8 +
              dim * sizeof(double));
  PutHead(out, kVersion,
          Head{json_size, entry.Parent, entry.Content, dim, VectorNorm(entry.Vector.data(), dim)});
  for (double v : entry.Vector) PutDouble(out, v);
  return out;
}

std::optional<BinaryEntryView> ParseBinaryEntry(std::string_view value, size_t json_size) {
  Reader r(value);
  Head head;
  if (!ReadHead(r, kVersion, head) || head.json_size != json_size ||
      r.rest().size() != uint64_t{head.dim} * sizeof(double)) {
    return std::nullopt;
  }
  return BinaryEntryView{head.parent, head.content, head.dim, head.norm, r.rest().data()};
}

bool BinaryEntryView::CopyVector(double* out) const {
  if (dim == 0) return true;
  std::memcpy(out, vector, dim * sizeof(double));
  bool finite = true;
  for (size_t i = 0; i < dim; ++i) {
    if constexpr (std::endian::native == std::endian::big) {
      out[i] = std::bit_cast<double>(std::byteswap(std::bit_cast<uint64_t>(out[i])));
    }
    // Written without a branch so the loop runs on the vector unit.
    finite &= std::isfinite(out[i]);
  }
  return finite;
}

std::optional<Entry> DecodeBinaryEntry(std::string_view key, std::string_view value,
                                       size_t json_size) {
  auto view = ParseBinaryEntry(value, json_size);
  if (!view) return std::nullopt;
  Entry e{std::string(key), std::string(view->parent), std::string(view->content), {}};
  e.Vector.resize(view->dim);
  if (!view->CopyVector(e.Vector.data())) return std::nullopt;
  return e;
}

namespace {

void PutSummary(std::string& out, const EntrySummaryView& summary) {
  PutHead(out, kSummaryVersion,
          Head{summary.json_size, summary.parent, summary.content,
               static_cast<uint32_t>(summary.dim), summary.norm});
  out.push_back(summary.approx ? '\1' : '\0');
  if (summary.approx) {
    PutFloat(out, summary.approx->scale);
    PutFloat(out, summary.approx->error);
    out.append(reinterpret_cast<const char*>(summary.codes), summary.dim);
  }
}

std::optional<EntrySummaryView> ReadSummary(std::string_view value) {
  Reader r(value);
  Head head;
  uint8_t has_approx = 0;
  if (!ReadHead(r, kSummaryVersion, head) || !r.Int(has_approx) || has_approx > 1) {
    return std::nullopt;
  }
  EntrySummaryView view{head.parent, head.content, head.json_size, head.dim, head.norm, {}, {}};
  if (has_approx == 0) {
    if (!r.rest().empty()) return std::nullopt;
    return view;
  }
  Quantized approx;
  if (!r.Float(approx.scale) || !r.Float(approx.error) || !(approx.scale > 0) ||
      !std::isfinite(approx.scale) || !(approx.error >= 0) || !std::isfinite(approx.error) ||
      r.rest().size() != view.dim || view.norm == 0 || !std::isfinite(view.norm)) {
    return std::nullopt;
  }
  view.approx = approx;
  view.codes = reinterpret_cast<const int8_t*>(r.rest().data());
  return view;
}

}  // namespace

std::string EncodeEntrySummary(const Entry& entry, size_t json_size) {
  const size_t dim = entry.Vector.size();
  std::vector<int8_t> codes(dim);
  EntrySummaryView summary;
  summary.parent = entry.Parent;
  summary.content = entry.Content;
  summary.json_size = json_size;
  summary.dim = dim;
  summary.norm = VectorNorm(entry.Vector.data(), dim);
  summary.approx = Quantize(entry.Vector.data(), dim, summary.norm, codes.data());
  summary.codes = codes.data();
  std::string out;
  out.reserve(1 + 8 + 4 + entry.Parent.size() + 4 + entry.Content.size() + 4 + 8 + 1 + 8 + dim);
  PutSummary(out, summary);
  return out;
}

std::optional<EntrySummaryView> ParseEntrySummary(std::string_view value, size_t json_size) {
  auto view = ReadSummary(value);
  if (!view || view->json_size != json_size) return std::nullopt;
  return view;
}

std::string EncodeSnapshot(const std::vector<std::pair<std::string_view, EntrySummaryView>>& items) {
  size_t size = 1;
  for (const auto& [key, view] : items) {
    size += 64 + key.size() + view.parent.size() + view.content.size() + view.dim;
  }
  std::string out;
  out.reserve(size);
  out.push_back(static_cast<char>(kSnapshotVersion));
  for (const auto& [key, view] : items) {
    PutText(out, key);
    // The summary goes straight in, its size in front once known.
    const size_t at = out.size();
    PutInt(out, uint32_t{0});
    PutSummary(out, view);
    const uint32_t written = ToLittle(static_cast<uint32_t>(out.size() - at - 4));
    std::memcpy(out.data() + at, &written, sizeof written);
  }
  return out;
}

std::optional<std::vector<std::pair<std::string_view, EntrySummaryView>>> ParseSnapshot(
    std::string_view value) {
  Reader r(value);
  uint8_t version = 0;
  if (!r.Int(version) || version != kSnapshotVersion) return std::nullopt;
  std::vector<std::pair<std::string_view, EntrySummaryView>> items;
  while (!r.rest().empty()) {
    std::string_view key, summary;
    if (!r.Text(key) || !r.Text(summary)) return std::nullopt;
    if (!items.empty() && !(items.back().first < key)) return std::nullopt;
    auto view = ReadSummary(summary);
    if (!view) return std::nullopt;
    items.emplace_back(key, *view);
  }
  return items;
}

}  // namespace mivo::index
