#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matters/today.hpp"

namespace qalo {
namespace {

struct Task {
    std::string status;
    std::optional<std::int64_t> due_at;
};

TEST(SelectionRules, DueOpenTasksKeepTheBound) {
    const auto kept = filter_due_open_tasks(std::vector<Task>{{"todo", 100}, {"todo", 101}, {"done", 50}, {"todo", {}}}, 100);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].due_at, 100);
}

}  // namespace
}  // namespace qalo
