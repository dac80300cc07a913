#include "index/indexer.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/channel.h"
#include "core/log.h"
#include "core/utf8.h"

namespace mivo::index {

namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point starting at `pos`, or none for an invalid byte.
std::optional<char32_t> At(std::string_view s, size_t pos, size_t& len) {
  len = Utf8SequenceLength(s.substr(pos));
  if (len == 0) {
    len = 1;
    return std::nullopt;
  }
  return DecodeUtf8(s.substr(pos, len));
}

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size()) {
    auto c = At(s, begin, len);
    if (!c || !IsSpace(*c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    auto c = At(s, start, len);
    if (!c || start + len != end || !IsSpace(*c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

Indexer::Indexer(IndexPtr index, EmbedderFunc embed, SplitterFunc split)
    : index_(std::move(index)), embed_(std::move(embed)), split_(std::move(split)) {}

Indexer NewIndexer(IndexPtr index, EmbedderFunc embed, SplitterFunc split) {
  return Indexer(std::move(index), std::move(embed), std::move(split));
}

std::expected<bool, Error> Indexer::InvalidateCheckpointBefore(const std::string& name,
                                                               Time lastModified) {
  return index_->InvalidateCheckpointBefore(name, lastModified);
}

Error Indexer::Index(const CancelCtx& ctx, const std::string& name, const std::string& content,
                     Time lastModified) {
  std::vector<Entry> entries;
  if (split_) {
    auto split = split_(name, content);
    if (!split) return split.error();
    entries = std::move(*split);
  } else {
    entries.push_back(Entry{name, "", content, {}});
  }

  std::atomic<size_t> failed = 0;
  std::mutex first_error_mu;
  Error first_error;  // guarded by first_error_mu
  auto fail = [&](const Error& err) {
    Logf("{}", err);
    failed.fetch_add(1);
    std::lock_guard lock(first_error_mu);
    if (!first_error) first_error = err;
  };

  if (!entries.empty()) {
    // Each worker writes only the vectors of the positions it takes from the queue.
    Channel<size_t> queue(kEmbedQueue);
    auto work = [&] {
      for (;;) {
        auto pos = queue.Receive(ctx);
        if (!pos) return;  // closed and drained, or cancelled
        if (ctx.Done()) continue;
        Entry& e = entries[*pos];
        if (!embed_) {
          fail(Errorf("embed {}: no embedder", e.Name));
          continue;
        }
        auto vec = embed_(ctx, std::string(TrimSpace(e.Content)));
        if (!vec) {
          fail(Errorf("embed {}: {}", e.Name, vec.error()));
        } else if (vec->empty()) {
          fail(Errorf("embed {}: the embedding is empty", e.Name));
        } else {
          e.Vector = std::move(*vec);
        }
      }
    };
    {
      std::vector<std::jthread> workers;
      for (size_t i = 0; i < kEmbedWorkers; ++i) workers.emplace_back(work);
      for (size_t pos = 0; pos < entries.size(); ++pos) {
        if (queue.Send(ctx, pos)) break;  // cancelled
      }
      queue.Close();
    }  // joins the workers
  }

  if (Error err = ctx.Err()) return err;
  if (size_t n = failed.load(); n > 0) {
    return Errorf("index {}: {} of {} chunks not embedded: {}", name, n, entries.size(),
                  first_error);
  }
  return index_->ReplaceDocument(name, entries, lastModified);
}

}  // namespace mivo::index
