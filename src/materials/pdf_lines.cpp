#include "materials/pdf_lines.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qalo::pdf_lines {
namespace {

// A wrapped line ends within this many em of its block's right edge: the ideograph that
// did not fit, or punctuation set half-width at the end of a justified line.
constexpr double kEdgeSlackEm = 1.5;
// Lines narrower than this (in em) are list items and headings, never a wrapped paragraph.
constexpr double kNarrowestLineEm = 10;
// Lines of one block: heights within this share of each other, baselines this many
// heights apart at most.
constexpr double kHeightTolerance = 0.3;
constexpr double kLineStepEm = 2.2;
// Lines end at one edge when they end within this many em of each other; an edge is a
// column's when at least this many other lines end there.
constexpr double kEdgeShareEm = 0.5;
constexpr std::size_t kSharedEdgeLines = 2;
// A column of text set beside another is this many em wide at least, and this many of
// its other lines end at its edge (a table's column seldom holds as many cells of one
// length).
constexpr double kNarrowestColumnEm = 15;
constexpr std::size_t kColumnEdgeLines = 5;
// Words whose middles lie this many em apart at most share a row.
constexpr double kRowToleranceEm = 0.4;
// Words further apart than this (in em) on one row are in different cells.
constexpr double kCellGapEm = 1.5;
// How far the block of a line is followed up and down.
constexpr std::size_t kBlockReach = 80;

// Without boxes, widths are display cells against the page's widest Chinese line: a
// line this close to it counts as full, and a column narrower than the least is none.
constexpr std::size_t kFullLineSlack = 5;
constexpr std::size_t kNarrowestColumn = 30;

UChar32 first_char(std::string_view text) {
    if (text.empty()) return U_SENTINEL;
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}

UChar32 last_char(std::string_view text) {
    if (text.empty()) return U_SENTINEL;
    auto i = static_cast<std::int32_t>(text.size());
    UChar32 c = 0;
    U8_PREV(text.data(), 0, i, c);
    return c;
}

bool is_wide(UChar32 c) {
    if (c < 0) return false;
    const auto kind = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return kind == U_EA_WIDE || kind == U_EA_FULLWIDTH;
}

// A Chinese line that ends with one of these ended its sentence or opens a list.
bool ends_sentence(UChar32 c) {
    for (const UChar32 end : {U'。', U'！', U'？', U'；', U'：', U'…', U'”', U'」', U'』'}) {
        if (c == end) return true;
    }
    return false;
}

struct LineWidth {
    std::size_t cells = 0;  // half-width cells: ideographs and full-width forms take two
    bool wide = false;      // holds such a character
};

LineWidth display_width(std::string_view line) {
    LineWidth width;
    const auto length = static_cast<std::int32_t>(line.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(line.data(), i, length, c);
        const bool wide = is_wide(c);
        width.cells += wide ? 2 : 1;
        width.wide = width.wide || wide;
    }
    return width;
}

std::string_view without_trailing_spaces(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

bool may_hold_wrap(std::string_view page) {
    for (std::size_t at = page.find('\n'); at != std::string_view::npos; at = page.find('\n', at + 1)) {
        if (at >= 3 && at + 1 < page.size() && static_cast<std::uint8_t>(page[at - 3]) >= 0xE2 &&
            static_cast<std::uint8_t>(page[at + 1]) >= 0xE2) {
            return true;
        }
    }
    return false;
}

namespace {

std::vector<std::string_view> split_lines(std::string_view page) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = page.find('\n', start);
        lines.push_back(page.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// The text without its blanks, as the words and the lines both hold it.
std::string match_key(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f') continue;
        if (text.substr(i, 2) == "\xC2\xA0") {
            ++i;
            continue;
        }
        if (text.substr(i, 3) == "\xE3\x80\x80") {
            i += 2;
            continue;
        }
        key += c;
    }
    return key;
}

struct Row {
    std::string key;
    LineBox box;
};

double middle_of(const PlacedWord& w) { return (w.top + w.bottom) / 2; }

Row row_of(const std::vector<const PlacedWord*>& words, std::size_t begin, std::size_t end) {
    Row row;
    row.box = {words[begin]->left, words[begin]->top, words[begin]->right, 0};
    for (std::size_t i = begin; i < end; ++i) {
        const PlacedWord& w = *words[i];
        row.key += match_key(w.text);
        row.box.left = std::min(row.box.left, w.left);
        row.box.top = std::min(row.box.top, w.top);
        row.box.right = std::max(row.box.right, w.right);
        row.box.height = std::max(row.box.height, w.bottom - w.top);
    }
    return row;
}

// Words whose middles lie close to each other share a row, top down. The
// page's text may give a row as one line, or (a table's cells, side by side) as one line
// for each run of words between wide gaps: both are offered.
std::vector<Row> rows_of(std::vector<PlacedWord> words) {
    std::stable_sort(words.begin(), words.end(),
                     [](const PlacedWord& a, const PlacedWord& b) { return middle_of(a) < middle_of(b); });
    std::vector<std::vector<const PlacedWord*>> grouped;
    double middle = 0, height = 0;
    for (const PlacedWord& w : words) {
        const double h = w.bottom - w.top;
        if (grouped.empty() || std::abs(middle_of(w) - middle) > kRowToleranceEm * std::max(h, height)) {
            grouped.emplace_back();
            middle = middle_of(w);
            height = h;
        }
        grouped.back().push_back(&w);
    }
    std::vector<Row> rows;
    rows.reserve(grouped.size());
    for (auto& group : grouped) {
        std::stable_sort(group.begin(), group.end(), [](const PlacedWord* a, const PlacedWord* b) { return a->left < b->left; });
        std::size_t start = 0;
        for (std::size_t i = 1; i < group.size(); ++i) {
            const double h = std::max(group[i - 1]->bottom - group[i - 1]->top, group[i]->bottom - group[i]->top);
            if (group[i]->left - group[i - 1]->right <= kCellGapEm * h) continue;
            rows.push_back(row_of(group, start, i));
            rows.back().box.beside_others = true;
            start = i;
        }
        if (start > 0) {
            rows.push_back(row_of(group, start, group.size()));
            rows.back().box.beside_others = true;
        }
        rows.push_back(row_of(group, 0, group.size()));
    }
    return rows;
}

bool same_block(const LineBox& a, const LineBox& b) {
    const double h = std::max(a.height, b.height);
    return std::abs(a.height - b.height) <= kHeightTolerance * h && std::abs(b.top - a.top) <= kLineStepEm * h &&
           std::min(a.right, b.right) > std::max(a.left, b.left);
}

bool is_long(const LineBox& box) { return box.ends_row && box.right - box.left >= kNarrowestLineEm * box.height; }

// The right edges of the page's long lines, in order: a text column's edge is one that
// many lines share.
class PageEdges {
public:
    explicit PageEdges(const std::vector<std::optional<LineBox>>& boxes) {
        for (const auto& box : boxes) {
            if (box && is_long(*box)) rights_.push_back(box->right);
        }
        std::sort(rights_.begin(), rights_.end());
    }
    // Long lines other than `box` that end within half an em of it.
    std::size_t sharing(const LineBox& box) const {
        const double near = kEdgeShareEm * box.height;
        const auto first = std::lower_bound(rights_.begin(), rights_.end(), box.right - near);
        const auto last = std::upper_bound(rights_.begin(), rights_.end(), box.right + near);
        const auto count = static_cast<std::size_t>(last - first);
        return is_long(box) && count > 0 ? count - 1 : count;
    }

private:
    std::vector<double> rights_;
};

// The block around line `at`: the lines above and below it that follow each other as
// lines of one block do.
struct Block {
    double right = 0;        // its right edge
    std::size_t ending = 0;  // lines that end where `at` does, but the one after it
};

// Lines that end before their row does do not count, nor one that runs past the edge
// alone (a long name the line could not break).
Block block_of(const std::vector<std::optional<LineBox>>& boxes, const PageEdges& edges, std::size_t at) {
    const LineBox& line = *boxes[at];
    const double em = line.height;
    Block block{line.right, 0};
    const auto take = [&](std::size_t i) {
        const LineBox& other = *boxes[i];
        if (!other.ends_row) return;
        const bool past_alone =
            other.right > line.right + kEdgeSlackEm * em && edges.sharing(other) < kSharedEdgeLines;
        if (!past_alone) block.right = std::max(block.right, other.right);
        if (i != at + 1 && is_long(other) && other.right >= line.right - kEdgeShareEm * em &&
            other.right <= line.right + kEdgeSlackEm * em) {
            ++block.ending;
        }
    };
    for (std::size_t i = at; i > 0 && at - i < kBlockReach && boxes[i - 1] && same_block(*boxes[i - 1], *boxes[i]); --i) {
        take(i - 1);
    }
    for (std::size_t i = at; i + 1 < boxes.size() && i - at < kBlockReach && boxes[i + 1] && same_block(*boxes[i], *boxes[i + 1]);
         ++i) {
        take(i + 1);
    }
    return block;
}

// Whether line `at` runs on into the next by geometry; none when either has no box. It
// does when it is long and ends at its block's right edge. Beside other text on its row
// (a table's cells, a page in columns) it must also be a column's width, with more lines
// of its block ending where it does: a table's cells each end where their text does, a
// column's lines all at its edge.
std::optional<bool> runs_on(const std::vector<std::optional<LineBox>>& boxes, const PageEdges& edges, std::size_t at) {
    if (at + 1 >= boxes.size() || !boxes[at] || !boxes[at + 1]) return std::nullopt;
    const LineBox& line = *boxes[at];
    if (!same_block(line, *boxes[at + 1]) || !is_long(line)) return false;
    const Block block = block_of(boxes, edges, at);
    if (line.right < block.right - kEdgeSlackEm * line.height) return false;
    if (!line.beside_others) return true;
    return line.right - line.left >= kNarrowestColumnEm * line.height && block.ending >= kColumnEdgeLines;
}

// The page's text column in cells: its widest Chinese line (a long code line or URL does not count).
std::size_t column_width(const std::vector<LineWidth>& widths) {
    std::size_t column = 0;
    for (const LineWidth& w : widths) {
        if (w.wide) column = std::max(column, w.cells);
    }
    return column;
}

}  // namespace

std::vector<std::optional<LineBox>> place_lines(std::string_view page, std::vector<PlacedWord> words) {
    const std::vector<std::string_view> lines = split_lines(page);
    std::vector<std::optional<LineBox>> boxes(lines.size());
    const std::vector<Row> rows = rows_of(std::move(words));
    // The page's text runs in reading order (columns, table cells), not top down: each
    // line takes the first row with its text that no line took yet.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_key;
    for (std::size_t r = rows.size(); r-- > 0;) by_key[rows[r].key].push_back(r);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string key = match_key(lines[i]);
        if (key.empty()) continue;
        const auto found = by_key.find(key);
        if (found == by_key.end() || found->second.empty()) continue;
        boxes[i] = rows[found->second.back()].box;
        found->second.pop_back();
    }
    // A row the text gives in parts (a quoted name in another font): a part that starts
    // the row does not end it.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string key = match_key(lines[i]);
        if (boxes[i] || key.empty()) continue;
        for (const Row& row : rows) {
            if (row.key.size() <= key.size()) continue;
            if (row.key.ends_with(key)) {
                boxes[i] = row.box;
                break;
            }
            if (row.key.starts_with(key)) {
                boxes[i] = row.box;
                boxes[i]->ends_row = false;
                break;
            }
        }
    }
    return boxes;
}

std::string join_wrapped_lines(std::string_view page, const std::vector<std::optional<LineBox>>& boxes) {
    if (!may_hold_wrap(page)) return std::string(page);
    const std::vector<std::string_view> lines = split_lines(page);
    std::vector<LineWidth> widths;
    widths.reserve(lines.size());
    for (const std::string_view line : lines) widths.push_back(display_width(without_trailing_spaces(line)));
    const std::size_t column = column_width(widths);
    const PageEdges edges(boxes);
    std::string out;
    out.reserve(page.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out.append(lines[i]);
        if (i + 1 == lines.size()) break;
        const UChar32 last = last_char(without_trailing_spaces(lines[i]));
        bool wrapped = is_wide(last) && !ends_sentence(last) && is_wide(first_char(lines[i + 1]));
        if (wrapped) {
            const std::optional<bool> by_geometry = boxes.size() == lines.size() ? runs_on(boxes, edges, i) : std::nullopt;
            wrapped = by_geometry ? *by_geometry
                                  : column >= kNarrowestColumn && widths[i].cells + kFullLineSlack >= column;
        }
        if (!wrapped) out += '\n';
    }
    return out;
}

}  // namespace qalo::pdf_lines
