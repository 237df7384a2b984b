/*
 * Checks start-up helpers against tables of inputs and expected results: reading a process number,
 * waiting for a process to end before a restart, completing browser arguments and naming the
 * single instance. An empty optional means failure for the parsed number but success for the
 * restore wait. The last test changes environment variables step by step, so each expectation
 * there rests on the settings before it.
 */
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace qalo {
namespace {

TEST(Startup, RestartPidParsing) {
    struct Case {
        std::string value;
        std::optional<std::uint32_t> pid;
    };
    // The number must fit 32 bits: 4294967295 is 2^32 - 1 and passes, one more is refused. A
    // leading plus is allowed, but a sign alone, a leading blank or trailing letters are not.
    const Case cases[] = {{"1234", 1234}, {"+1234", 1234}, {"4294967295", 4294967295u}, {"-1", std::nullopt},
                          {"", std::nullopt}, {"+", std::nullopt}, {"4294967296", std::nullopt},
                          {"12a", std::nullopt}, {" 12", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_restart_pid(c.value), c.pid) << c.value;
}

TEST(Startup, RestoreWaitOutcomes) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> error;
    };
    const std::string own = std::to_string(::getpid());
    // 4194304 is 2^22, the highest value Linux allows for pid_max, and process numbers stay below
    // that, so no running process can have it.
    const Case cases[] = {
        {{"qalo-desktop"}, std::nullopt},
        {{"qalo-desktop", "--restore-wait-pid=-1"}, "Invalid restart process"},
        {{"qalo-desktop", "--restore-wait-pid="}, "Invalid restart process"},
        {{"qalo-desktop", "--restore-wait-pid=" + own}, "Cannot wait for own process"},
        // No such process: it has ended.
        {{"qalo-desktop", "--restore-wait-pid=4194304"}, std::nullopt},
        // Only the first argument counts.
        {{"qalo-desktop", "--restore-wait-pid=4194304", "--restore-wait-pid=x"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(wait_for_restore_restart(c.arguments), c.error) << c.arguments.back();
}

TEST(Startup, BrowserArgumentRewrite) {
    struct Case {
        std::string before, after;
    };
    // A process limit that is already given keeps its number, and a missing flag is appended after
    // a space, hence the leading space for empty input.
    const Case cases[] = {
        {"", " --disable-gpu --renderer-process-limit=1"},
        {"--renderer-process-limit=4", "--renderer-process-limit=4 --disable-gpu"},
        {"--disable-gpu --renderer-process-limit=2", "--disable-gpu --renderer-process-limit=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_browser_arguments(c.before), c.after);
}

TEST(Startup, InstanceNameInIsolatedTestMode) {
    // The prefix ends one component below .test-runtime, and all four paths must share it:
    // run-7/appdata/Roaming and run-7/tmp both reduce to run-7. With nothing below .test-runtime,
    // that directory itself is the prefix.
    const std::string run = "/x/.test-runtime/run-7";
    EXPECT_EQ(isolated_test_prefix({run + "/appdata/Roaming", run + "/local", run + "/tmp", run + "/tmp"}), run);
    EXPECT_EQ(isolated_test_prefix({run + "/a", run + "/b", run + "/c", "/elsewhere/tmp"}), std::nullopt);
    EXPECT_EQ(isolated_test_prefix({run + "/a", run + "/b", run + "/c", ""}), std::nullopt);
    EXPECT_EQ(isolated_test_prefix({"relative/.test-runtime/r", run, run, run}), std::nullopt);
    EXPECT_EQ(isolated_test_prefix({"/x/.test-runtime", "/x/.test-runtime", "/x/.test-runtime", "/x/.test-runtime"}),
              "/x/.test-runtime");

    testing::EnvGuard env;
    env.set("QALO_ISOLATED_TEST", "1");
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "TEMP", "TMP"}) env.set(name, run + "/" + name);
    EXPECT_EQ(single_instance_name(), "QaloDesktop_SingleInstance_v1_test_" + sha256_hex(run));
    env.set("TMP", "/tmp");
    EXPECT_THROW(single_instance_name(), std::runtime_error);
    // TMP still lies outside the run, yet the ordinary name comes back instead of an exception:
    // the value true does not turn on test mode, so the directories do not matter.
    env.set("QALO_ISOLATED_TEST", "true");
    EXPECT_EQ(single_instance_name(), "QaloDesktop_SingleInstance_v1");
}

}  // namespace
}  // namespace qalo
