/*
 * Scores text by which query tokens occur in it and cuts a long text down to its best stretch.
 * tokenize_query turns a question into sorted, distinct, lower-cased tokens, and the counting
 * functions look for these as plain substrings of the lowered text. For an excerpt,
 * best_window_start runs the text once through a TokenAutomaton and adds up how many distinct
 * tokens each overlapping window holds. select_relevant_excerpt then puts a header with the
 * character range before the chosen slice, and excerpt_header_size recognises that same header
 * again.
 */
#include "util/relevance.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace qalo {
namespace {

// Ideographs have the alphabetic property too, so a stretch of Chinese text counts as one
// alphanumeric run.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Covers only the basic block; ideographs from the extension blocks form no pairs.
bool is_cjk_ideograph(UChar32 c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Offset and length are in bytes of the decoded string, so a range of characters can be cut out
// without decoding again.
struct CodePoint {
    UChar32 value;
    std::size_t offset;
    std::size_t length;
};

std::vector<CodePoint> decode(std::string_view text) {
    std::vector<CodePoint> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto size = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < size;) {
        const int32_t start = i;
        UChar32 c;
        // Advances i past the character; an ill-formed sequence yields a negative value and still
        // takes up its bytes.
        U8_NEXT(bytes, i, size, c);
        out.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)});
    }
    return out;
}

// The text must already be lowered like the tokens. A token counts once however often it occurs.
std::size_t count_hits(const std::vector<std::string>& tokens, std::string_view lowered) {
    return static_cast<std::size_t>(std::count_if(tokens.begin(), tokens.end(), [&](const std::string& token) {
        return lowered.find(token) != std::string_view::npos;
    }));
}

// Aho-Corasick over the tokens, so one pass over the lowered text finds every
// occurrence; each token then marks the windows holding it once.
class TokenAutomaton {
public:
    // Builds the trie, then turns it into a full transition table. Tokens should be distinct and
    // not empty: a repeated one would overwrite the index stored at its end state.
    explicit TokenAutomaton(const std::vector<std::string>& tokens) {
        // Bytes no token holds share class 0, which always leads back to the root.
        classes_.fill(0);
        for (const std::string& token : tokens) {
            for (const unsigned char byte : token) {
                if (classes_[byte] == 0) classes_[byte] = static_cast<std::uint16_t>(++class_count_);
            }
        }
        // Makes room for class 0. The count is the row width of the transition table, so it must
        // be final before the first node is added.
        ++class_count_;
        add_node();
        for (std::size_t t = 0; t < tokens.size(); ++t) {
            std::int32_t state = 0;
            for (const unsigned char byte : tokens[t]) {
                std::int32_t target = next(state, classes_[byte]);
                // During insertion -1 marks a missing edge; no trie edge leads back to the root,
                // so 0 is never a real target.
                if (target <= 0) {
                    target = add_node();  // grows the table: no reference into it survives
                    next(state, classes_[byte]) = target;
                }
                state = target;
            }
            nodes_[state].token = static_cast<std::int32_t>(t);
        }
        // Breadth first: failure links, then complete transitions and output links.
        std::vector<std::int32_t> queue;
        queue.reserve(nodes_.size());
        for (std::size_t k = 0; k < class_count_; ++k) {
            std::int32_t& target = next(0, k);
            // Children of the root keep failure link 0, and every other byte leaves the root where
            // it is.
            if (target > 0) queue.push_back(target);
            else target = 0;
        }
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::int32_t state = queue[head];
            const std::int32_t fail = nodes_[state].fail;
            // The failure state is shallower and was handled earlier in the queue, so its output
            // link is already final.
            nodes_[state].output = nodes_[fail].token >= 0 ? fail : nodes_[fail].output;
            for (std::size_t k = 0; k < class_count_; ++k) {
                std::int32_t& target = next(state, k);
                if (target > 0) {
                    nodes_[target].fail = next(fail, k);
                    queue.push_back(target);
                } else {
                    // Borrowing the failure state's transition means step never has to follow
                    // failure links: one table lookup per byte.
                    target = next(fail, k);
                }
            }
        }
    }

    std::int32_t step(std::int32_t state, unsigned char byte) const {
        return transitions_[static_cast<std::size_t>(state) * class_count_ + classes_[byte]];
    }

    // Every token ending in this state, longest first.
    template <typename F>
    void for_each_match(std::int32_t state, F&& found) const {
        // A state that ends no token itself may still have a suffix that does: with tokens "abcd"
        // and "bc", the state for "abc" reports "bc".
        if (nodes_[state].token < 0) state = nodes_[state].output;
        while (state > 0) {
            found(static_cast<std::size_t>(nodes_[state].token));
            state = nodes_[state].output;
        }
    }

private:
    struct Node {
        std::int32_t fail = 0;
        std::int32_t output = 0;  // the nearest suffix state that ends a token, 0 for none
        std::int32_t token = -1;
    };

    std::int32_t add_node() {
        nodes_.emplace_back();
        transitions_.resize(transitions_.size() + class_count_, -1);
        return static_cast<std::int32_t>(nodes_.size() - 1);
    }
    std::int32_t& next(std::int32_t state, std::size_t byte_class) {
        return transitions_[static_cast<std::size_t>(state) * class_count_ + byte_class];
    }

    std::array<std::uint16_t, 256> classes_{};
    std::size_t class_count_ = 0;
    std::vector<Node> nodes_;
    std::vector<std::int32_t> transitions_;
};

// Appends the lower case of one character; most characters are their own.
void append_lowered(std::string& out, std::string_view character, UChar32 c) {
    if (c >= 0 && c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else if (c < 0 || !u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
        // Ill-formed bytes are kept as they are, like characters without a lower case.
        out.append(character);
    } else {
        out.append(lowercase(character));
    }
}

// The start of the best window: each window's score is how many tokens occur whole
// inside its lowered characters. Linear in the text for a fixed token list.
std::size_t best_window_start(std::string_view text, std::size_t n, const std::vector<std::string>& tokens,
                              std::size_t window, std::size_t step) {
    if (tokens.empty()) return 0;
    // Rounds up, one window for each start below n: 1000 characters at step 150 give 7 windows,
    // starting at 0 to 900.
    const std::size_t windows = (n + step - 1) / step;
    // Differences between neighbouring windows' scores, so a range of windows is raised with two
    // writes. The extra slot takes the decrement when the range ends at the last window.
    std::vector<std::int64_t> delta(windows + 1, 0);
    std::vector<std::size_t> covered(tokens.size(), 0);  // windows below this already count the token
    std::vector<std::size_t> token_bytes(tokens.size());
    for (std::size_t t = 0; t < tokens.size(); ++t) token_bytes[t] = tokens[t].size();

    const TokenAutomaton automaton(tokens);
    // Original character index of the latest lowered bytes; tokens are at most 40
    // characters, each lowering to well under 256 bytes in all.
    std::array<std::uint32_t, 1024> source{};
    std::size_t lowered_size = 0;
    std::string lowered;
    std::int32_t state = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto size = static_cast<int32_t>(text.size());
    std::size_t index = 0;
    for (int32_t i = 0; i < size; ++index) {
        const int32_t begin = i;
        UChar32 c;
        U8_NEXT(bytes, i, size, c);
        lowered.clear();
        append_lowered(lowered, text.substr(begin, i - begin), c);
        for (const unsigned char byte : lowered) {
            // Lowering can change a character's byte length, so each lowered byte records the
            // original character it came from.
            source[lowered_size % source.size()] = static_cast<std::uint32_t>(index);
            ++lowered_size;
            state = automaton.step(state, byte);
            automaton.for_each_match(state, [&](std::size_t t) {
                // lowered_size already includes the current byte, so going back by the token's
                // length lands on the match's first byte.
                const std::size_t first = source[(lowered_size - token_bytes[t]) % source.size()];
                // Window k (start k·step) holds characters first..index when
                // k·step <= first and index < k·step + window.
                const std::size_t lo = index >= window ? (index - window) / step + 1 : 0;
                // With window 300 and step 150, a token at characters 400 to 402 gives lo 1 and hi
                // 2: the windows starting at 150 and 300 hold it whole.
                const std::size_t hi = first / step;
                const std::size_t from = std::max(lo, covered[t]);
                // Either these windows have already counted the token, or no window holds this
                // occurrence whole.
                if (from > hi) return;
                delta[from] += 1;
                delta[hi + 1] -= 1;
                // Later occurrences of the same token start further on, so their ranges never move
                // back and one bound per token is enough to prevent double counting.
                covered[t] = hi + 1;
            });
        }
    }
    std::size_t best = 0;
    std::int64_t best_score = 0, score = 0;
    for (std::size_t k = 0; k < windows; ++k) {
        score += delta[k];
        // Strictly greater, so the earliest window wins a tie and a text without hits starts at 0.
        if (k == 0 || score > best_score) {
            best_score = score;
            best = k;
        }
    }
    return best * step;
}

}  // namespace

std::vector<std::string> tokenize_query(std::string_view text) {
    const std::string lowered = lowercase(text);
    const std::vector<CodePoint> points = decode(lowered);
    std::vector<std::string> tokens;
    // Takes a half-open range of characters, which must not be empty, and returns their bytes from
    // the lowered text.
    const auto slice = [&](std::size_t from, std::size_t to) {
        return lowered.substr(points[from].offset, points[to - 1].offset + points[to - 1].length - points[from].offset);
    };
    for (std::size_t i = 0; i < points.size();) {
        if (!is_alphanumeric(points[i].value)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < points.size() && is_alphanumeric(points[end].value)) ++end;
        // A longer run is cut to its first 40 characters, and the rest of it gives no further
        // token.
        if (end - i >= 3) tokens.push_back(slice(i, std::min(end, i + 40)));
        i = end;
    }
    // Pairs overlap: three ideographs in a row give two pairs, besides the run of three taken
    // above. A lone pair is too short for a run and is found only here.
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        if (is_cjk_ideograph(points[i].value) && is_cjk_ideograph(points[i + 1].value)) {
            tokens.push_back(slice(i, i + 2));
        }
    }
    // unique removes only neighbouring duplicates, so the sort must come first. It also decides
    // which tokens survive the limit: the 100 lowest in byte order.
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    if (tokens.size() > 100) tokens.resize(100);
    return tokens;
}

std::size_t count_query_term_hits(std::string_view query, std::string_view text) {
    return count_hits(tokenize_query(query), lowercase(text));
}

std::size_t count_token_hits(const std::vector<std::string>& tokens, std::string_view text) {
    return tokens.empty() ? 0 : count_hits(tokens, lowercase(text));
}

namespace {

constexpr std::string_view header_open = "[节选 ";
// Both the excerpt writer and excerpt_header_size use these literals; the ".." and " / " between
// the numbers are spelled out in each and must be changed together.
constexpr std::string_view header_close = " 字符；未展示部分不能据此推断]\n";

// Digits at the front of `text`, consumed; false when there are none.
bool take_number(std::string_view& text) {
    // Stops after 20 digits; a longer number leaves digits behind, and the literal expected next
    // then fails to match.
    std::size_t digits = 0;
    while (digits < text.size() && digits < 20 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    text.remove_prefix(digits);
    return digits > 0;
}

// Consumes the part only on a match; otherwise the text is left untouched.
bool take(std::string_view& text, std::string_view part) {
    if (!text.starts_with(part)) return false;
    text.remove_prefix(part.size());
    return true;
}

}  // namespace

std::size_t excerpt_header_size(std::string_view text) {
    std::string_view rest = text;
    // Each step consumes its piece and the first mismatch ends the chain, so the size is simply
    // what has gone from the front.
    const bool header = take(rest, header_open) && take_number(rest) && take(rest, "..") && take_number(rest) &&
                        take(rest, " / ") && take_number(rest) && take(rest, header_close);
    return header ? text.size() - rest.size() : 0;
}

std::string select_relevant_excerpt(std::string_view text, std::string_view query, std::size_t window) {
    // Checked before tokenizing, so a short text costs no work on the query.
    if (char_count(text) <= window) return std::string(text);
    return select_relevant_excerpt(text, tokenize_query(query), window);
}

std::string select_relevant_excerpt(std::string_view text, const std::vector<std::string>& tokens, std::size_t window) {
    const std::size_t n = char_count(text);
    if (n <= window) return std::string(text);
    // Neighbouring windows overlap by half. The minimum of 1 matters for windows of 0 or 1
    // character, since the step is a divisor.
    const std::size_t step = std::max<std::size_t>(window / 2, 1);
    const std::size_t best_start = best_window_start(text, n, tokens, window, step);
    // The slice is shorter than the window by a quarter, at most 100 characters: a window of 1000
    // shows 900, one of 200 shows 150. Near the end of the text, n limits it further.
    const std::size_t end = std::min(n, best_start + window - std::min<std::size_t>(window / 4, 100));
    return fmt::format("{}{}..{} / {}{}{}", header_open, best_start, end, n, header_close,
                       char_slice(text, best_start, end));
}

}  // namespace qalo
