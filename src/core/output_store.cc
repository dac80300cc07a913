#include "core/output_store.h"

#include <fmt/format.h>

#include <atomic>

#include "core/output_budget.h"
#include "core/utf8.h"

namespace mivo {

namespace {

std::atomic<unsigned> next_slot{0};

// The folder, made when missing. One that is a link or a file is refused: what the tools write
// must not land wherever a planted link points.
Error EnsureDir(FS& fs, const CancelCtx& cancel, const std::string& dir) {
  auto info = fs.Lstat(dir);
  if (info) {
    if (info->is_dir) return {};
    return Errorf("{} is not a directory", dir);
  }
  RunResult made = fs.Run(cancel, "mkdir", {"-p", "--", dir});
  if (made.err) return Errorf("mkdir {}: {}", dir, made.err);
  info = fs.Lstat(dir);
  if (!info || !info->is_dir) return Errorf("{} is not a directory", dir);
  return {};
}

// Lines longer than this are broken in the kept file: the file tools read lines of up to 64 KiB.
constexpr size_t kFoldWidth = 16 * 1024;

// `text` with a line break put into every line longer than kFoldWidth, at character starts.
std::string FoldLongLines(std::string_view text, bool& folded) {
  std::string out;
  out.reserve(text.size() + text.size() / kFoldWidth + 1);
  size_t line_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      line_start = out.size() + 1;
    } else if (out.size() - line_start >= kFoldWidth && !IsUtf8Continuation(text[i])) {
      out.push_back('\n');
      line_start = out.size();
      folded = true;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::expected<KeptOutput, Error> KeepWholeOutput(const std::shared_ptr<Context>& ctx,
                                                 std::string_view text) {
  std::shared_ptr<FS> fs = ctx->FS();
  std::string dir = fs->Join({ctx->GetBasePath(), std::string(kOutputStoreDir)});
  if (Error err = EnsureDir(*fs, ctx->GetContext(), dir)) return std::unexpected(err);
  unsigned slot = next_slot.fetch_add(1) % kOutputStoreSlots + 1;
  std::string name = fmt::format("output-{:02}.txt", slot);
  std::string path = fs->Join({dir, name});
  // An output file is written over, never followed elsewhere as a link.
  if (auto old = fs->Lstat(path); old && (old->is_dir || (old->mode & 0170000) == 0120000)) {
    return std::unexpected(Errorf("{} is not a regular file", path));
  }
  bool folded = false;
  std::string kept = FoldLongLines(text, folded);
  if (Error err = fs->WriteFile(path, kept, 0600)) return std::unexpected(err);
  return KeptOutput{fmt::format("{}/{}", kOutputStoreDir, name), folded};
}

std::string OutputForModel(const std::shared_ptr<Context>& ctx, const std::string& output) {
  if (output.size() <= kToolOutputBudget) return output;
  std::string text = CutToBudget(output, kToolOutputBudget);
  if (!text.ends_with('\n')) text += '\n';
  auto kept = KeepWholeOutput(ctx, output);
  if (kept) {
    text += fmt::format(
        "[output cut to its head and tail: {} bytes in all; the whole output is in {}, read it "
        "with read_file (and offset to page on){}]",
        output.size(), kept->path,
        kept->folded ? fmt::format("; lines over {} bytes are broken there", kFoldWidth) : "");
  } else {
    text += fmt::format(
        "[output cut to its head and tail: {} bytes in all; keeping the whole output failed: {}]",
        output.size(), kept.error());
  }
  return text;
}

}  // namespace mivo
