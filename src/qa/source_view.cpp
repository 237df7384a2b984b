/*
 * Turns a source's stored text into lines for a model: a whole JSON row member by member, a cut
 * row through its text values, anything else unchanged.
 */
#include "qa/source_view.hpp"

#include <nlohmann/json.hpp>

#include "contracts/record_quote.hpp"
#include "util/relevance.hpp"

namespace qalo {

std::string source_view_text(std::string_view source_text) {
    const std::size_t header = excerpt_header_size(source_text);
    std::string out(source_text.substr(0, header));
    const std::string_view body = source_text.substr(header);
    // With exceptions off, a body cut short parses to a discarded value, which is no object, so it
    // falls to the branches below.
    const Json row = Json::parse(body, nullptr, false);
    std::string lines;
    if (row.is_object()) {
        for (auto member = row.begin(); member != row.end(); ++member) {
            if (member->is_null()) continue;
            lines += member.key() + ": ";
            // Dumping replaces invalid UTF-8, where the default handler would throw.
            // {"a":"x","b":null,"c":3} gives "a: x" and "c: 3".
            lines += member->is_string() ? member->get_ref<const std::string&>()
                                         : member->dump(-1, ' ', false, Json::error_handler_t::replace);
            lines += '\n';
        }
    } else if (header > 0) {
        for (const std::string& value : source_text_values(source_text).values) lines += value + '\n';
    } else {
        return std::string(source_text);
    }
    if (!lines.empty()) lines.pop_back();
    return out + lines;
}

Json evidence_pack_model_view(const EvidencePack& pack) {
    Json view = evidence_pack_model_json(pack);
    for (Json& source : view["sources"]) {
        source["text"] = source_view_text(source["text"].get_ref<const std::string&>());
    }
    return view;
}

}  // namespace qalo
