#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace qalo {

// A leg's MATCH text, known or looked up when the leg first needs it: a short text's
// lookup among the index's terms costs more than the leg's first rows, which often answer.
class IndexMatch {
public:
    IndexMatch(std::optional<std::string> text = std::nullopt) : text_(std::move(text)), found_(true) {}
    IndexMatch(std::nullopt_t) : IndexMatch(std::optional<std::string>()) {}
    explicit IndexMatch(std::function<std::optional<std::string>()> find) : find_(std::move(find)) {}

    // False while the text is still to be looked up.
    bool found() const { return found_; }
    const std::optional<std::string>& text() const {
        if (!found_) {
            text_ = find_();
            found_ = true;
        }
        return text_;
    }

private:
    std::function<std::optional<std::string>()> find_;
    mutable std::optional<std::string> text_;
    mutable bool found_ = false;
};

}  // namespace qalo
