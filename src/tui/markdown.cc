#include "tui/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

#include "core/utf8.h"
#include "tui/style.h"
#include "tui/text_width.h"

// Node types of the GitHub extensions; exported by the extensions library, not declared in its
// public headers.
extern "C" {
extern cmark_node_type CMARK_NODE_TABLE;
extern cmark_node_type CMARK_NODE_TABLE_ROW;
extern cmark_node_type CMARK_NODE_TABLE_CELL;
extern cmark_node_type CMARK_NODE_STRIKETHROUGH;
}

namespace mivo::tui {
namespace {

constexpr int kMargin = 2;
// Deeper nesting than this is shown as plain text: the layout recurses, and hostile input must not
// exhaust the stack.
constexpr int kMaxBlockDepth = 16;
constexpr int kMaxInlineDepth = 32;

using Lines = std::vector<std::string>;

struct Span {
  std::string text;
  std::string sgr;
  bool keep_together = false;  // blanks inside do not break the line (inline code)
};

MarkdownStyle DarkStyle() {
  MarkdownStyle s;
  s.heading1 = "\x1b[1;38;5;228;48;5;63m";
  s.heading = "\x1b[1;38;5;39m";
  s.emphasis = std::string(kItalic);
  s.strong = std::string(kBold);
  s.strike = std::string(kStrike);
  s.code = "\x1b[38;5;203;48;5;236m";
  s.code_block = "\x1b[38;5;244m";
  s.link_text = "\x1b[1;38;5;35m";
  s.link = "\x1b[4;38;5;30m";
  s.quote = "\x1b[38;5;240m";
  s.rule = "\x1b[38;5;240m";
  s.table = "\x1b[38;5;240m";
  s.html = "\x1b[38;5;244m";
  return s;
}

MarkdownStyle LightStyle() {
  MarkdownStyle s = DarkStyle();
  s.heading = "\x1b[1;38;5;27m";
  s.code = "\x1b[38;5;203;48;5;254m";
  s.code_block = "\x1b[38;5;242m";
  s.link_text = "\x1b[1;38;5;29m";
  s.link = "\x1b[4;38;5;36m";
  s.quote = "\x1b[38;5;248m";
  s.rule = "\x1b[38;5;248m";
  s.table = "\x1b[38;5;248m";
  s.html = "\x1b[38;5;242m";
  return s;
}

std::string Literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s ? s : "";
}

// The text of a subtree, without recursion: literals in order, a line break after each block.
std::string PlainText(cmark_node* root) {
  std::string out;
  cmark_iter* it = cmark_iter_new(root);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(it);
    cmark_node_type type = cmark_node_get_type(n);
    if (ev == CMARK_EVENT_ENTER) {
      switch (type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
          out += Literal(n);
          break;
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_HTML_BLOCK:
          out += Literal(n);
          break;
        case CMARK_NODE_SOFTBREAK:
          out += ' ';
          break;
        case CMARK_NODE_LINEBREAK:
          out += '\n';
          break;
        default:
          break;
      }
    } else if (ev == CMARK_EVENT_EXIT &&
               (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING)) {
      out += '\n';
    }
  }
  cmark_iter_free(it);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Counts nesting for the lifetime of a layout call.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }

 private:
  int& depth_;
};

bool IsTaskItem(cmark_node* node) {
  const char* type = cmark_node_get_type_string(node);
  return type && std::strcmp(type, "tasklist") == 0;
}

// One cell of wrapped inline text: a grapheme, a blank or a forced line break.
struct Atom {
  std::string_view bytes;
  int width = 0;
  size_t span = 0;
  enum Kind { kChar, kSpace, kBreak } kind = kChar;
};

std::string EmitAtoms(const std::vector<Atom>& atoms, const std::vector<Span>& spans) {
  std::string out;
  size_t i = 0;
  while (i < atoms.size()) {
    const std::string& sgr = spans[atoms[i].span].sgr;
    out.append(sgr);
    size_t j = i;
    while (j < atoms.size() && spans[atoms[j].span].sgr == sgr) out.append(atoms[j++].bytes);
    if (!sgr.empty()) out.append(kReset);
    i = j;
  }
  return out;
}

// Greedy word wrap of styled spans; words longer than the width are cut.
Lines WrapSpans(const std::vector<Span>& spans, int width) {
  width = std::max(width, 1);
  std::vector<Atom> atoms;
  for (size_t si = 0; si < spans.size(); ++si) {
    ForEachPiece(spans[si].text, [&](const TextPiece& p) {
      Atom a{p.bytes, p.width, si};
      if (p.bytes == "\n") {
        a.kind = Atom::kBreak;
      } else if ((p.bytes == " " || p.bytes == "\t") && !spans[si].keep_together) {
        a.kind = Atom::kSpace;
        a.width = 1;
        a.bytes = " ";
      } else if (p.escape) {
        return;  // stray control characters in the source take no room and are dropped
      }
      atoms.push_back(a);
    });
  }
  Lines lines;
  std::vector<Atom> cur, spaces, word;
  int cur_w = 0, spaces_w = 0, word_w = 0;
  auto end_line = [&] {
    lines.push_back(EmitAtoms(cur, spans));
    cur.clear();
    cur_w = 0;
  };
  auto place_word = [&] {
    if (word.empty()) return;
    if (!cur.empty() && cur_w + spaces_w + word_w > width) {
      end_line();
    } else if (!cur.empty()) {
      cur.insert(cur.end(), spaces.begin(), spaces.end());
      cur_w += spaces_w;
    }
    for (const Atom& a : word) {
      if (cur_w + a.width > width && !cur.empty()) end_line();
      cur.push_back(a);
      cur_w += a.width;
    }
    spaces.clear();
    spaces_w = 0;
    word.clear();
    word_w = 0;
  };
  for (const Atom& a : atoms) {
    switch (a.kind) {
      case Atom::kBreak:
        place_word();
        end_line();
        spaces.clear();
        spaces_w = 0;
        break;
      case Atom::kSpace:
        place_word();
        spaces.push_back(a);
        spaces_w += a.width;
        break;
      case Atom::kChar:
        word.push_back(a);
        word_w += a.width;
        break;
    }
  }
  place_word();
  if (!cur.empty() || lines.empty()) end_line();
  return lines;
}

// Where line `line` (the first is 1) of `text` begins, with line ends counted as CommonMark
// counts them: "\n", "\r\n" or a lone "\r".
size_t LineStart(std::string_view text, int line) {
  size_t pos = 0;
  for (int i = 1; i < line; ++i) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) return text.size();
    pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return pos;
}

cmark_node* Parse(std::string_view text) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  if (!parser) return nullptr;
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  cmark_parser_free(parser);
  return doc;
}

class Layout {
 public:
  // Verbatim blocks (code, HTML) may use `verbatim_extra` cells beyond the width of the prose
  // around them, so that they are cut only at the screen's edge.
  Layout(const MarkdownStyle& style, int verbatim_extra)
      : s_(style), verbatim_extra_(std::max(verbatim_extra, 0)) {}

  Lines Blocks(cmark_node* parent, int width, bool tight) {
    Lines out;
    bool first = true;
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      Lines block = Block(n, width, tight);
      if (block.empty()) continue;
      if (!first && !tight) out.emplace_back();
      first = false;
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }

  Lines Block(cmark_node* n, int width, bool tight) {
    DepthGuard guard(block_depth_);
    if (block_depth_ > kMaxBlockDepth) return WrapSpans({Span{PlainText(n), ""}}, width);
    cmark_node_type type = cmark_node_get_type(n);
    switch (type) {
      case CMARK_NODE_PARAGRAPH:
        return WrapSpans(Inlines(n), width);
      case CMARK_NODE_HEADING:
        return Heading(n, width);
      case CMARK_NODE_THEMATIC_BREAK:
        return {Styled("--------", s_.rule)};
      case CMARK_NODE_BLOCK_QUOTE:
        return Quote(n, width);
      case CMARK_NODE_LIST:
        return List(n, width);
      case CMARK_NODE_CODE_BLOCK:
        return Verbatim(Literal(n), s_.code_block, "  ", width + verbatim_extra_);
      case CMARK_NODE_HTML_BLOCK:
        return Verbatim(Literal(n), s_.html, "", width + verbatim_extra_);
      default:
        break;
    }
    if (type == CMARK_NODE_TABLE) return Table(n, width);
    return Blocks(n, width, tight);
  }

 private:
  static std::string Styled(std::string_view text, const std::string& sgr) {
    if (sgr.empty() || text.empty()) return std::string(text);
    return sgr + std::string(text) + std::string(kReset);
  }

  Lines Heading(cmark_node* n, int width) {
    int level = cmark_node_get_heading_level(n);
    std::vector<Span> spans = Inlines(n, level == 1 ? s_.heading1 : s_.heading);
    if (level == 1) {
      if (!s_.heading1.empty()) {
        spans.insert(spans.begin(), Span{" ", s_.heading1, true});
        spans.push_back(Span{" ", s_.heading1, true});
      } else {
        spans.insert(spans.begin(), Span{"# ", ""});
      }
    } else {
      spans.insert(spans.begin(), Span{std::string(level, '#') + " ", s_.heading});
    }
    return WrapSpans(spans, width);
  }

  Lines Quote(cmark_node* n, int width) {
    Lines inner = Blocks(n, width - 2, false);
    std::string bar = Styled("│", s_.quote);
    for (std::string& line : inner) line = line.empty() ? bar : bar + " " + line;
    return inner;
  }

  Lines List(cmark_node* n, int width) {
    bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    bool tight = cmark_node_get_list_tight(n);
    int number = cmark_node_get_list_start(n);
    const char* delim = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ")" : ".";
    // Ordered markers are right-aligned to the widest number.
    int count = 0;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) ++count;
    int num_w = static_cast<int>(std::to_string(number + std::max(count - 1, 0)).size());
    Lines out;
    bool first = true;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
      std::string marker;
      if (IsTaskItem(item)) {
        marker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[✓] " : "[ ] ";
      } else if (ordered) {
        std::string num = std::to_string(number);
        marker = std::string(num_w - num.size(), ' ') + num + delim + " ";
      } else {
        marker = "• ";
      }
      ++number;
      int marker_w = StringWidth(marker);
      Lines body = Blocks(item, width - marker_w, tight);
      if (body.empty()) body.emplace_back();
      if (!first && !tight) out.emplace_back();
      first = false;
      std::string pad(static_cast<size_t>(marker_w), ' ');
      for (size_t i = 0; i < body.size(); ++i) {
        if (i == 0)
          out.push_back(marker + body[i]);
        else
          out.push_back(body[i].empty() ? "" : pad + body[i]);
      }
    }
    return out;
  }

  // Lines as they are; one wider than the block is cut at its edge and goes on in the next rows
  // with its indent.
  // `text` (one line, no escapes) in rows of at most `width` cells; a grapheme is never split.
  static std::vector<std::string> CutAtCells(const std::string& text, int width) {
    std::vector<std::string> rows(1);
    int used = 0;
    ForEachPiece(text, [&](const TextPiece& p) {
      if (used + p.width > width && used > 0) {
        rows.emplace_back();
        used = 0;
      }
      rows.back() += p.bytes;
      used += p.width;
    });
    return rows;
  }

  // The gutter of a continued row: a dim "↪" where the indent's first cell was.
  static std::string ContinuationGutter(const std::string& indent) {
    return std::string(kFaint) + "↪" + std::string(kReset) + indent.substr(1);
  }

  static Lines Verbatim(std::string text, const std::string& sgr, const std::string& indent,
                        int width) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    int room = std::max(width - static_cast<int>(indent.size()), 1);
    Lines out;
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
      if (line.empty()) {
        out.emplace_back();
      } else {
        // Verbatim text is cut at the edge and nothing else: no blank or indent is added to it,
        // so what is copied is the text itself. Continued rows are marked in the gutter.
        bool first = true;
        for (const std::string& row : CutAtCells(SanitizeLine(line), room)) {
          out.push_back((first || indent.empty() ? indent : ContinuationGutter(indent)) +
                        Styled(row, sgr));
          first = false;
        }
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  Lines Table(cmark_node* n, int width) {
    int ncols = cmark_gfm_extensions_get_table_columns(n);
    if (ncols <= 0) return {};
    const uint8_t* align = cmark_gfm_extensions_get_table_alignments(n);
    struct Row {
      std::vector<std::vector<Span>> cells;
      bool header = false;
    };
    std::vector<Row> rows;
    std::vector<int> col_w(static_cast<size_t>(ncols), 1);
    for (cmark_node* r = cmark_node_first_child(n); r; r = cmark_node_next(r)) {
      Row row;
      row.header = cmark_gfm_extensions_get_table_row_is_header(r);
      for (cmark_node* c = cmark_node_first_child(r); c; c = cmark_node_next(c)) {
        if (static_cast<int>(row.cells.size()) == ncols) break;
        row.cells.push_back(Inlines(c));
      }
      row.cells.resize(static_cast<size_t>(ncols));
      for (int i = 0; i < ncols; ++i) {
        int w = 0;
        for (const Span& sp : row.cells[i]) w += StringWidth(sp.text);
        col_w[i] = std::max(col_w[i], w);
      }
      rows.push_back(std::move(row));
    }
    // Narrow the widest columns until the table fits; their cells wrap.
    int sep_w = 3 * (ncols - 1);
    while (std::accumulate(col_w.begin(), col_w.end(), 0) + sep_w > width) {
      auto widest = std::max_element(col_w.begin(), col_w.end());
      if (*widest <= 1) break;
      --*widest;
    }
    std::string sep = Styled(" │ ", s_.table);
    Lines out;
    for (const Row& row : rows) {
      std::vector<Lines> cells;
      size_t height = 1;
      for (int i = 0; i < ncols; ++i) {
        cells.push_back(WrapSpans(row.cells[i], col_w[i]));
        height = std::max(height, cells.back().size());
      }
      for (size_t l = 0; l < height; ++l) {
        std::string line;
        for (int i = 0; i < ncols; ++i) {
          if (i > 0) line += sep;
          std::string cell = l < cells[i].size() ? cells[i][l] : "";
          // A wide character can overflow a column narrowed to one cell: no padding then.
          int gap = std::max(col_w[i] - StringWidth(cell), 0);
          char a = align ? static_cast<char>(align[i]) : 0;
          int left = a == 'r' ? gap : a == 'c' ? gap / 2 : 0;
          line += std::string(left, ' ') + cell;
          if (i + 1 < ncols) line += std::string(gap - left, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(std::move(line));
      }
      if (row.header) {
        std::string rule;
        for (int i = 0; i < ncols; ++i) {
          if (i > 0) rule += "─┼─";
          for (int k = 0; k < col_w[i]; ++k) rule += "─";
        }
        out.push_back(Styled(rule, s_.table));
      }
    }
    return out;
  }

  std::vector<Span> Inlines(cmark_node* n, const std::string& base = "") {
    std::vector<Span> spans;
    Inline(n, base, spans);
    return spans;
  }

  static void Push(std::vector<Span>& spans, std::string text, const std::string& sgr,
                   bool keep_together = false) {
    if (!spans.empty() && spans.back().sgr == sgr && spans.back().keep_together == keep_together) {
      spans.back().text += text;
      return;
    }
    spans.push_back({std::move(text), sgr, keep_together});
  }

  // Appends the inline content of n's children in the style `sgr`.
  void Inline(cmark_node* parent, const std::string& sgr, std::vector<Span>& spans) {
    DepthGuard guard(inline_depth_);
    if (inline_depth_ > kMaxInlineDepth) {
      Push(spans, PlainText(parent), sgr);
      return;
    }
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      cmark_node_type type = cmark_node_get_type(n);
      switch (type) {
        case CMARK_NODE_TEXT:
          Push(spans, Literal(n), sgr);
          continue;
        case CMARK_NODE_SOFTBREAK:
          Push(spans, " ", sgr);
          continue;
        case CMARK_NODE_LINEBREAK:
          Push(spans, "\n", sgr);
          continue;
        case CMARK_NODE_CODE:
          if (s_.code.empty())
            Push(spans, Literal(n), sgr, true);
          else
            Push(spans, " " + Literal(n) + " ", sgr + s_.code, true);
          continue;
        case CMARK_NODE_HTML_INLINE:
          Push(spans, Literal(n), sgr + s_.html);
          continue;
        case CMARK_NODE_EMPH:
          Inline(n, sgr + s_.emphasis, spans);
          continue;
        case CMARK_NODE_STRONG:
          Inline(n, sgr + s_.strong, spans);
          continue;
        case CMARK_NODE_LINK:
          Link(n, sgr, spans);
          continue;
        case CMARK_NODE_IMAGE: {
          Push(spans, "Image: ", sgr);
          Inline(n, sgr + s_.link_text, spans);
          const char* url = cmark_node_get_url(n);
          if (url && *url) Push(spans, std::string(" → ") + url, sgr + s_.link);
          continue;
        }
        default:
          break;
      }
      if (type == CMARK_NODE_STRIKETHROUGH) {
        Inline(n, sgr + s_.strike, spans);
      } else {
        Inline(n, sgr, spans);
      }
    }
  }

  void Link(cmark_node* n, const std::string& sgr, std::vector<Span>& spans) {
    const char* raw_url = cmark_node_get_url(n);
    std::string url = raw_url ? raw_url : "";
    std::vector<Span> text;
    Inline(n, sgr + s_.link_text, text);
    std::string plain;
    for (const Span& sp : text) plain += sp.text;
    // An autolink's text is its address (mailto: links show without the scheme).
    bool same = plain == url || "mailto:" + plain == url || "http://" + plain == url;
    if (same) {
      Push(spans, plain, sgr + s_.link);
      return;
    }
    for (Span& sp : text) Push(spans, std::move(sp.text), sp.sgr, sp.keep_together);
    if (!url.empty()) {
      if (!plain.empty()) Push(spans, " ", sgr);
      Push(spans, url, sgr + s_.link);
    }
  }

  const MarkdownStyle& s_;
  const int verbatim_extra_;
  int block_depth_ = 0;
  int inline_depth_ = 0;
};

}  // namespace

std::string AutoStyleName(const char* colorfgbg) {
  if (!colorfgbg || !*colorfgbg) return "dark";
  std::string_view v(colorfgbg);
  size_t semi = v.rfind(';');
  std::string_view bg = semi == std::string_view::npos ? v : v.substr(semi + 1);
  int n = std::atoi(std::string(bg).c_str());
  if (bg.empty() || bg.find_first_not_of("0123456789") != std::string_view::npos) return "dark";
  return (n == 7 || (n >= 9 && n <= 15)) ? "light" : "dark";
}

std::expected<std::unique_ptr<MarkdownRenderer>, Error> MarkdownRenderer::New(
    std::string_view style, int width) {
  std::string name(style);
  if (name == "auto") name = AutoStyleName(std::getenv("COLORFGBG"));
  if (name == "dark") return std::make_unique<MarkdownRenderer>(DarkStyle(), width);
  if (name == "light") return std::make_unique<MarkdownRenderer>(LightStyle(), width);
  if (name == "notty") return std::make_unique<MarkdownRenderer>(MarkdownStyle{}, width);
  return std::unexpected(Errorf("markdown: unknown style \"{}\"", name));
}

MarkdownRenderer::MarkdownRenderer(MarkdownStyle style, int width)
    : style_(std::move(style)), width_(width) {}

std::expected<std::string, Error> MarkdownRenderer::Render(std::string_view markdown) const {
  return Render(markdown, width_);
}

// The laid-out top-level blocks at the start of a document that no text added after it can
// change: CommonMark never reopens a block once a later one has begun. Link reference
// definitions reach back into earlier blocks, so a document that may hold one is never settled.
struct MarkdownRenderer::SettledBlocks {
  int width = 0;
  int code_width = 0;
  std::string text;        // the start of the document that the blocks come from
  std::string rendered;    // the blocks of `text`, rendered
  bool any_block = false;  // whether `text` has a block that takes room (it may render as "")
};

namespace {

constexpr size_t kSettledDocuments = 8;

// Adds a laid-out top-level block to the rendered text: a blank line between blocks, and every
// line that is not blank indented by the margin.
void WriteBlock(std::string& out, bool& any_block, const Lines& block) {
  if (block.empty()) return;
  if (any_block) out += "\n\n";
  any_block = true;
  for (size_t i = 0; i < block.size(); ++i) {
    if (i > 0) out.push_back('\n');
    if (!block[i].empty()) out.append(kMargin, ' ').append(block[i]);
  }
}

struct LaidOutBlocks {
  std::vector<Lines> blocks;
  std::vector<std::pair<int, int>> lines;  // the first and the last source line of each block
};

std::expected<LaidOutBlocks, Error> LayOutBlocks(const MarkdownStyle& style, std::string_view text,
                                                 int width, int code_width) {
  cmark_node* doc = Parse(text);
  if (!doc) return std::unexpected(Error::New("markdown: cannot parse"));
  Layout layout(style, code_width - width);
  LaidOutBlocks out;
  for (cmark_node* n = cmark_node_first_child(doc); n; n = cmark_node_next(n)) {
    out.blocks.push_back(layout.Block(n, std::max(width - kMargin, 1), false));
    out.lines.emplace_back(cmark_node_get_start_line(n), cmark_node_get_end_line(n));
  }
  cmark_node_free(doc);
  return out;
}

// Whether the text may hold a link reference definition ("[label]: destination", perhaps inside
// block quotes and list items), which can change links in any block before it.
bool MayDefineLinks(std::string_view text) {
  for (size_t pos = text.find("]:"); pos != std::string_view::npos;
       pos = text.find("]:", pos + 2)) {
    size_t line = text.find_last_of("\r\n", pos);
    line = line == std::string_view::npos ? 0 : line + 1;
    // The label may have begun on an earlier line.
    std::string_view before = text.substr(line, pos - line);
    if (before.find('[') == std::string_view::npos) return true;
    size_t open = before.find_first_not_of(" \t>*+-.)0123456789");
    if (before[open] == '[') return true;
  }
  return false;
}

// How many leading blocks are settled, and the line where the text after them begins (0 when
// none is). A block is settled when it ends before every later block begins, and the last block
// never is. The parser leaves the lines of some blocks unknown (0): the paragraph that a table
// splits off its head, whose lines the table then claims. Such a block is not settled, and the
// text is cut at the next known start.
std::pair<size_t, int> CountSettled(const std::vector<std::pair<int, int>>& lines) {
  std::vector<int> next_start(lines.size() + 1, 0);
  for (size_t i = lines.size(); i-- > 0;) {
    next_start[i] = lines[i].first > 0 ? lines[i].first : next_start[i + 1];
  }
  size_t n = 0;
  while (n + 1 < lines.size() && lines[n].first > 0 && lines[n].second > 0 &&
         lines[n].second < next_start[n + 1]) {
    ++n;
  }
  return {n, n > 0 ? next_start[n] : 0};
}

}  // namespace

std::shared_ptr<const MarkdownRenderer::SettledBlocks> MarkdownRenderer::FindSettled(
    std::string_view text, int width, int code_width) const {
  MutexLock lock(settled_mu_);
  auto found = std::ranges::find_if(settled_, [&](const auto& s) {
    return s->width == width && s->code_width == code_width && text.starts_with(s->text);
  });
  if (found == settled_.end()) return nullptr;
  std::rotate(settled_.begin(), found, found + 1);
  return settled_.front();
}

void MarkdownRenderer::KeepSettled(std::shared_ptr<const SettledBlocks> prior,
                                   std::shared_ptr<const SettledBlocks> settled) const {
  MutexLock lock(settled_mu_);
  if (prior) std::erase(settled_, prior);
  settled_.insert(settled_.begin(), std::move(settled));
  if (settled_.size() > kSettledDocuments) settled_.resize(kSettledDocuments);
}

std::expected<std::string, Error> MarkdownRenderer::Render(std::string_view markdown,
                                                           int width) const {
  return Render(markdown, width, width);
}

std::expected<std::string, Error> MarkdownRenderer::Render(std::string_view markdown, int width,
                                                           int code_width) const {
  code_width = std::max(code_width, width);
  std::string valid = IsValidUtf8(markdown) ? std::string(markdown) : SanitizeUtf8(markdown);
  bool may_define_links = MayDefineLinks(valid);
  std::shared_ptr<const SettledBlocks> prior =
      may_define_links ? nullptr : FindSettled(valid, width, code_width);
  std::string_view rest = std::string_view(valid).substr(prior ? prior->text.size() : 0);
  auto fresh = LayOutBlocks(style_, rest, width, code_width);
  if (!fresh) return std::unexpected(fresh.error());

  auto [settled_count, cut_line] = CountSettled(fresh->lines);
  std::string out = prior ? prior->rendered : "";
  bool any_block = prior && prior->any_block;
  for (size_t i = 0; i < settled_count; ++i) WriteBlock(out, any_block, fresh->blocks[i]);
  if (!may_define_links && settled_count > 0) {
    auto settled = std::make_shared<SettledBlocks>();
    settled->width = width;
    settled->code_width = code_width;
    settled->text = valid.substr(0, valid.size() - rest.size() + LineStart(rest, cut_line));
    settled->rendered = out;
    settled->any_block = any_block;
    KeepSettled(std::move(prior), std::move(settled));
  }
  for (size_t i = settled_count; i < fresh->blocks.size(); ++i) {
    WriteBlock(out, any_block, fresh->blocks[i]);
  }
  return out;
}

}  // namespace mivo::tui
