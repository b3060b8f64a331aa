// libFuzzer target for the unpacking of archives: the input is written as an archive file and
// unpacked into a target folder. The archive and the target sit at the bottom of a chain of
// folders in a private temporary folder made once per process, so that a name climbing out of
// the target by up to four levels lands in a folder that is checked after every input. Anything
// there besides the chain, or an archive file that changed, aborts, and so does a result other
// than 0 or 1. The target is emptied between inputs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/Text.h"
#include "files/ZipArchiver.h"

namespace {

namespace stdfs = std::filesystem;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "ArchiveUnpackFuzzer: %s\n", what);
    std::abort();
}

class Workspace {
public:
    Workspace() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/exam-unpack-fuzz-XXXXXX";
        require(mkdtemp(pattern.data()) != nullptr, "can't make the temporary folder");
        root_ = pattern;
        // root / up1 / up2 / up3 / { paper.zip, target }
        stdfs::path level = root_;
        for (const char* name : {"up1", "up2", "up3"}) {
            level /= name;
            stdfs::create_directory(level);
        }
        bottom_ = level;
        archive_ = (bottom_ / "paper.zip").string();
        target_ = (bottom_ / "target").string();
        archiveText_ = exam::Text(archive_);
        targetText_ = exam::Text(target_);
        std::atexit([] { instance().removeAll(); });
    }

    static Workspace& instance() {
        static Workspace* workspace = new Workspace;  // left to the end of the process
        return *workspace;
    }

    void run(const std::uint8_t* data, std::size_t size) {
        writeArchive(data, size);
        exam::ZipArchiver archiver;
        const std::int32_t result = archiver.unpack(archiveText_, targetText_);
        require(result == 0 || result == 1, "unpack gave neither 0 nor 1");
        checkOutside(size);
        emptyTarget();
    }

private:
    void writeArchive(const std::uint8_t* data, std::size_t size) {
        std::FILE* file = std::fopen(archive_.c_str(), "wb");
        require(file != nullptr, "can't write the archive");
        require(size == 0 || std::fwrite(data, 1, size, file) == size, "short archive write");
        require(std::fclose(file) == 0, "can't close the archive");
    }

    // Each level of the chain holds exactly the next level; the bottom holds the archive,
    // unchanged, and the target.
    void checkOutside(std::size_t archiveSize) {
        stdfs::path level = root_;
        for (const char* next : {"up1", "up2", "up3"}) {
            onlyChildren(level, {next});
            level /= next;
        }
        onlyChildren(bottom_, {"paper.zip", "target"});
        struct stat info {};
        require(lstat(archive_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                    static_cast<std::size_t>(info.st_size) == archiveSize,
                "the archive file was changed");
    }

    static void onlyChildren(const stdfs::path& folder, std::initializer_list<const char*> names) {
        std::error_code error;
        for (stdfs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            bool expected = false;
            for (const char* name : names) expected = expected || it->path().filename() == name;
            if (!expected) {
                std::fprintf(stderr, "ArchiveUnpackFuzzer: %s was created outside the target\n",
                             it->path().c_str());
                std::abort();
            }
        }
        require(!error, "can't list a folder of the chain");
    }

    // Most inputs are no archive at all and leave the target empty or absent: then nothing is
    // done. Unpacked entries may be read-only, so write permission comes back first.
    void emptyTarget() {
        std::error_code error;
        if (!stdfs::exists(target_, error) || stdfs::is_empty(target_, error)) return;
        stdfs::permissions(target_, stdfs::perms::owner_all, stdfs::perm_options::add, error);
        for (stdfs::recursive_directory_iterator it(target_, error), end; !error && it != end;
             it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error))
                stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add,
                                   error);
        }
        stdfs::remove_all(target_, error);
        require(!error, "can't empty the target");
    }

    void removeAll() {
        std::error_code error;
        emptyTarget();
        stdfs::remove_all(root_, error);
    }

    stdfs::path root_, bottom_;
    std::string archive_, target_;
    exam::Text archiveText_, targetText_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Workspace::instance().run(data, size);
    return 0;
}
