#pragma once
#include <filesystem>
#include <string_view>

namespace qalo {

// A file written under a temporary name beside its target, seen under the target's name only
// once it is whole and on disk; removed when it goes without having taken that name.
// Failures throw std::system_error.
class TempFile {
public:
    // replace: an old file of the temporary name, no link. unnamed: a file with no name at all
    // until it takes the target's (where the file system cannot, the temporary name as replace).
    enum class Create { replace, exclusive, unnamed };
    TempFile(std::filesystem::path temp, std::filesystem::path target, Create create);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    void write(std::string_view bytes);
    // Starts the bytes on their way to disk and closes the file, without waiting for them (an
    // unnamed file stays open: closing it would drop it).
    void start_writeback();
    // On disk and closed; a file closed already is opened again for it.
    void make_durable();
    // Durable first, then under the target's name: a reader never meets a file cut short.
    void take_name();

    // Whether no name of the file was ever in its folder before it took the target's.
    bool unnamed() const { return unnamed_; }
    const std::filesystem::path& path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }

private:
    void link_into_place();

    int fd_ = -1;
    std::filesystem::path temp_, target_;
    bool unnamed_ = false;
    bool durable_ = false;
    bool named_ = false;
};

}  // namespace qalo
