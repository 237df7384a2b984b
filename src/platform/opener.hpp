#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qalo {

// Hands paths and addresses to the desktop's default programs (xdg-open, always an
// argument vector, never a shell).
class Opener {
public:
    virtual ~Opener() = default;
    // Opens a file with its default program, or shows a folder in the file manager.
    // Throws std::runtime_error with the system's error text.
    virtual void open_path(const std::string& path) = 0;
    // Shows the item selected in the file manager where the desktop offers that, else the
    // folder holding the path (a folder itself is opened).
    virtual void reveal(const std::string& path) = 0;
    // Opens an http(s) or mailto address in the default program.
    virtual void open_url(const std::string& url) = 0;
};

std::unique_ptr<Opener> make_xdg_opener();

// The same checks, with `spawn` starting the program (argv[0] is "xdg-open") and no
// file-manager call; lets tests see the argument vector without starting anything.
std::unique_ptr<Opener> make_xdg_opener(std::function<void(const std::vector<std::string>& argv)> spawn);

// Records what it was asked to open; for tests and headless runs.
class RecordingOpener : public Opener {
public:
    void open_path(const std::string& path) override { opened.push_back(path); }
    void reveal(const std::string& path) override { revealed.push_back(path); }
    void open_url(const std::string& url) override { urls.push_back(url); }
    std::vector<std::string> opened, revealed, urls;
};

}  // namespace qalo
