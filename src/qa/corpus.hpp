#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "knowledge/evidence_pack.hpp"

namespace qalo {

class Connection;

// The evidence of one question over the whole workbench or up to 20 focused works:
// every record as a source, ranked by question hits and priority, cut to 64 sources
// and 75,000 characters, headed by a coverage source. Reads only; throws DbError.
// Activity, tasks, waiting items, events and inbox items are read through their substring
// indexes where these can name every row that holds the question's words, the rest in
// rank order only as far as the budget reaches (the normal way); or row by row (the
// plain form; the same pack).
enum class RecordReading { indexed, every_row };

EvidencePack build_knowledge_corpus(Connection& connection, std::vector<std::int64_t> work_ids,
                                    const RetrievalQuery& query, RecordReading reading = RecordReading::indexed);
inline EvidencePack build_knowledge_corpus(Connection& connection, std::vector<std::int64_t> work_ids,
                                           std::string_view question, RecordReading reading = RecordReading::indexed) {
    return build_knowledge_corpus(connection, std::move(work_ids), RetrievalQuery(question), reading);
}

}  // namespace qalo
