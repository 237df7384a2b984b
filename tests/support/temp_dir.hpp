/*
 * Gives a test its own directory and environment variables and undoes both when the objects go out
 * of scope. TestEnvironment joins the two by pointing the data and temporary variables into a
 * fresh directory.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace qalo::testing {

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qalo-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern);
    }
    // A copy's destructor would remove the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets) environment variables for the test's duration.
class EnvGuard {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        // The value is copied before setenv, which may invalidate the pointer getenv returned.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~EnvGuard() {
        // Newest first: a variable changed from a to b to c goes back to b, then a.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A data directory and local root inside a temporary directory.
struct TestEnvironment {
    // Declared before `env`, so the variables are restored before the directory goes.
    TempDir dir;
    EnvGuard env;
    TestEnvironment() {
        env.set("APPDATA", (dir.path() / "roaming").string());
        env.set("LOCALAPPDATA", (dir.path() / "local").string());
        env.set("TEMP", (dir.path() / "temp").string());
        env.set("TMP", (dir.path() / "temp").string());
        std::filesystem::create_directories(dir.path() / "temp");
    }
};

}  // namespace qalo::testing
