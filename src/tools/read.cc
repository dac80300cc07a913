#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/output_budget.h"
#include "core/path_rules.h"
#include "tools/args.h"
#include "tools/bodies.h"
#include "tools/call_lines.h"
#include "tools/line_reader.h"
#include "tools/refusal.h"

namespace mivo::tools {

namespace {

constexpr size_t kMaxLines = 500;
constexpr size_t kBinaryProbeBytes = 1024;

// Text has no zero bytes and few control characters; 127 and every byte above count as text, so
// UTF-8 and other 8-bit encodings pass.
bool isBinary(std::string_view head) {
  // An empty file is text; this also avoids dividing by zero below.
  if (head.empty()) return false;
  size_t control = 0;
  for (unsigned char c : head) {
    if (c == 0) return true;
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') ++control;
  }
  // Of 1024 bytes, 307 control characters (0.2998) still pass as text, while 308 (0.3008) make it
  // binary.
  return static_cast<double>(control) / static_cast<double>(head.size()) > 0.3;
}

}  // namespace

ToolResult RunReadFile(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                       OutputChannel& out) {
  auto [path, ok] = tools::GetString(args, "path");
  if (!ok) return {"", Error::New("read_file: missing path")};
  int64_t offset = tools::GetInt(args, "offset");
  out.Send(ReadFileCallLine(args));

  std::string resolved = ResolvePath(ctx, path);
  if (auto access = CanAccess(ctx, resolved); !access.allowed) {
    return Refusal("file", resolved, access);
  }
  auto fs = ctx->FS();
  auto stream = fs->Open(resolved);
  if (!stream) return ToolResult::ModelError(stream.error());
  struct Closer {
    ReadStream& s;
    ~Closer() { (void)s.Close(); }
  } closer{**stream};

  LineReader reader(**stream);
  auto head = reader.Peek(kBinaryProbeBytes);
  if (!head) return {"", head.error()};
  if (isBinary(*head)) return {"", Errorf("read_file: file {} is binary", resolved)};

  for (int64_t skip = offset - 1; skip > 0; --skip) {
    auto line = reader.Next();
    if (!line) return ToolResult::ModelError(line.error());
    if (!*line) break;
  }
  std::vector<std::string> lines;
  size_t bytes = 0;
  bool over_budget = false;
  while (lines.size() < kMaxLines) {
    auto line = reader.Next();
    if (!line) return ToolResult::ModelError(line.error());
    if (!*line) break;
    // A file of long lines must not flood the model: a read ends at the budget, and says where
    // to go on. The first line always comes, so every read makes progress.
    if (!lines.empty() && bytes + (*line)->size() + 1 > kReadFileBudget) {
      over_budget = true;
      break;
    }
    bytes += (*line)->size() + 1;
    lines.emplace_back(**line);
  }
  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  if (over_budget) {
    int64_t first = std::max<int64_t>(offset, 1);
    int64_t next = first + static_cast<int64_t>(lines.size());
    text += fmt::format(
        "\n[read_file: output cut at {} bytes after line {}; call read_file with offset {} to "
        "read on]",
        kReadFileBudget, next - 1, next);
  }
  return {std::move(text), {}};
}

}  // namespace mivo::tools
