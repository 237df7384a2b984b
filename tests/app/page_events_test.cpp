#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/page_events.hpp"

namespace qalo {
namespace {

class PageEvents : public ::testing::Test {
protected:
    std::vector<std::pair<std::string, Json>> sent;
    PageEventGate gate{[this](const std::string& event, const Json& payload) { sent.emplace_back(event, payload); }};
};

// The tray's "Quick Capture" with the window closed: the window is built, and its page
// only listens once it has started.
TEST_F(PageEvents, AnEventForAWindowStillOpeningWaitsForItsPage) {
    gate.page_gone();
    gate.send("global-shortcut", Json{{"state", "Pressed"}});
    gate.send("quick-capture", nullptr);
    EXPECT_TRUE(sent.empty());

    gate.page_listening();
    ASSERT_EQ(sent.size(), 1u);  // one focus request is enough: the newest
    EXPECT_EQ(sent[0].first, "quick-capture");

    gate.page_listening();  // the page registers again: nothing is sent twice
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(PageEvents, AListeningPageTakesEventsAtOnceUntilItsWindowCloses) {
    gate.page_listening();
    gate.send("quick-capture", nullptr);
    EXPECT_EQ(sent.size(), 1u);

    gate.page_gone();
    gate.send("quick-capture", nullptr);
    EXPECT_EQ(sent.size(), 1u);
    gate.page_listening();
    EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace qalo
