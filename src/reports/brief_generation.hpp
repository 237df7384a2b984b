#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reports/daily_briefs.hpp"

// Writing the daily brief of one date: the snapshot, reuse of an unchanged stored brief,
// the model routed to `daily_brief` or the local summary with a note saying why, and
// one new row. Only invalid periods and database failures fail it.
namespace qalo {

class CredentialStore;
class SharedConnection;
struct ModelRequest;

struct BriefRequest {
    std::string date;
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
    std::int64_t today_start = 0;
    std::int64_t today_end = 0;
    std::string locale = "zh-CN";
    bool force = false;
};

// Start before end and at most 90 days; throws CommandError. The today window is free.
void check_brief_period(std::int64_t period_start, std::int64_t period_end);

// Holds the database for the snapshot, the route and the store only, never across the
// model call. Throws CommandError or the database's error.
BriefResult run_brief_generation(SharedConnection& db, CredentialStore& store, const BriefRequest& request);

ModelRequest build_brief_request(const std::string& model_id, const BriefSnapshot& snapshot);

// Works, open tasks, waiting items and the calendar, in that order, at most 30.
std::vector<BriefFact> brief_source_preview(const BriefSnapshot& snapshot);

}  // namespace qalo
