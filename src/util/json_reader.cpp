#include "util/json_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qalo {

Json parse_outside_json(std::string_view text) {
    // The callback sees the depth of the enclosing containers, so a top-level array is at 0.
    const Json::parser_callback_t guard = [](int depth, Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= outside_json_max_depth) {
            throw JsonReadError(fmt::format("JSON nesting deeper than {} levels", outside_json_max_depth));
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), guard);
    } catch (const Json::parse_error& e) {
        throw JsonReadError(e.what());
    }
}

}  // namespace qalo
