/*
 * Builds the JSON arguments for saving experts and notes on top of the matters fixture, so a test
 * can send them as they are or change a field first.
 */
#pragma once
#include <string>

#include "matters/matters_fixture.hpp"
#include "support/repeat.hpp"

namespace qalo::testing {

class KolFixture : public MattersFixture {
public:
    Json expert_args(const std::string& name, Json projects = Json::array()) {
        // add_expert sends these with a null id and revision, so they name no existing row.
        return Json{{"id", nullptr},         {"revision", nullptr},       {"name", name},
                    {"institution", "协和医院"}, {"department", nullptr},      {"specialty", ""},
                    {"projects", projects},   {"archived", false}};
    }
    Json add_expert(const std::string& name, Json projects = Json::array()) {
        return ok("save_kol_expert", expert_args(name, std::move(projects)));
    }
    Json note_args(std::int64_t expert, const std::string& content) {
        return Json{{"expertId", expert}, {"workId", nullptr}, {"inboxId", nullptr}, {"content", content},
                    {"occurredAt", 1700000000}};
    }
};

}  // namespace qalo::testing
