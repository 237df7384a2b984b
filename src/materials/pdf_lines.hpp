#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the PDF helper rejoins the lines of a page that wrapped inside a Chinese sentence.
namespace qalo::pdf_lines {

// A word as the page placed it, in points from the top left corner.
struct PlacedWord {
    std::string text;
    double left = 0, top = 0, right = 0, bottom = 0;
};

// Where one line of the page's text sits: the box of its row on the page, whether the
// line ends where the row does (the page's text may split a row into lines), and whether
// the row holds other text beside it, across a wide gap (a table's cells, columns).
struct LineBox {
    double left = 0, top = 0, right = 0, height = 0;
    bool ends_row = true;
    bool beside_others = false;
};

// Whether the page has a line break between two characters outside ASCII at all; only
// such a page needs its words placed.
bool may_hold_wrap(std::string_view page);

// The box of every line of `page` (lines end with '\n'), found by matching the line's
// text to the words of one row of the page, or to the start or the end of one; none
// where no row matches.
std::vector<std::optional<LineBox>> place_lines(std::string_view page, std::vector<PlacedWord> words);

// The page with each line break removed that falls between two ideographs inside a
// sentence, where the line before it reaches its text block's right edge. Lines without
// a box are judged by their width in display cells against the page's widest Chinese line.
std::string join_wrapped_lines(std::string_view page, const std::vector<std::optional<LineBox>>& boxes);

}  // namespace qalo::pdf_lines
