#pragma once
#include <filesystem>
#include <string_view>

namespace qalo {

// A file written under a temporary name beside its target, seen under the target's name only
// once it is whole and on disk; removed when it goes without having taken that name.
// Failures throw std::system_error.
class TempFile {
public:
    enum class Create { replace, exclusive };  // replace: an old file of the temporary name, no link
    TempFile(std::filesystem::path temp, std::filesystem::path target, Create create);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    void write(std::string_view bytes);
    // Starts the bytes on their way to disk and closes the file, without waiting for them.
    void start_writeback();
    // On disk and closed; a file closed already is opened again for it.
    void make_durable();
    // Durable first, then under the target's name: a reader never meets a file cut short.
    void take_name();

    const std::filesystem::path& path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }

private:
    int fd_ = -1;
    std::filesystem::path temp_, target_;
    bool durable_ = false;
    bool named_ = false;
};

}  // namespace qalo
