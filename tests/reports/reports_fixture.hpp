/*
 * Extends the matters fixture for report tests, with a fake vendor in place of the model. A test
 * routes the report kinds, runs a command or a background job and reads the stored row back
 * through the list command.
 */
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "matters/matters_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_model.hpp"
#include "support/fake_vendor.hpp"

namespace qalo::testing {

inline std::string chat_reply(const std::string& content) {
    return chat_completion_body(content);
}

// The real dispatcher and job table, with both report routes on the fake vendor.
class ReportsFixture : public MattersFixture {
public:
    // Pass false to start without routes, so that generation fails until route() is called. The
    // vendor member is already built when this body uses it.
    explicit ReportsFixture(bool routed = true) {
        env.env.set("QALO_ISOLATED_TEST", "1");
        if (routed) route();
    }

    void route() {
        route_to_fake_vendor(*this, vendor, {"weekly_report", "monthly_report"});
    }

    // The job's record once it has ended.
    Json run_job(const std::string& command, const Json& args) {
        const Json started = ok("start_ai_job", {{"request", {{"command", command}, {"args", args}}}});
        Json job;
        // ASSERT would need a void function. After a timeout the last polled record is returned.
        EXPECT_TRUE(eventually([&] {
            job = ok("get_ai_job", {{"id", started["id"]}});
            return job["status"] != "running";
        }));
        return job;
    }

    // Gives a null Json when the id is not among the rows listed.
    Json report(std::int64_t id) {
        for (const Json& row : ok("list_reports", {{"limit", 200}})) {
            if (row["id"] == id) return row;
        }
        return nullptr;
    }

    std::int64_t add_resume_point(std::int64_t work, const std::string& state, std::int64_t at) {
        return db([&](Connection& c) {
            c.execute("INSERT INTO resume_points (work_id, current_state, next_step, created_at) VALUES (?1, ?2, "
                      "'写讨论部分', ?3)",
                      work, state, at);
            return c.last_insert_rowid();
        });
    }

    test::FakeVendor vendor;
};

}  // namespace qalo::testing
