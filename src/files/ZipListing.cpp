#include "files/ZipListing.h"

#include <unzip.h>

#include <string>

#include "files/FileSystem.h"
#include "files/ZipArchiveSource.h"

namespace exam {

std::optional<std::vector<ZipListedEntry>> listZipArchive(const Text& path) {
    const std::string native = fs::nativePath(path);
    auto file = fs::File::open(native, fs::File::Read, fs::File::Creation::OpenExisting,
                               fs::File::ShareReadWrite);
    if (!file) return std::nullopt;
    zip::ZipArchiveSource source(*file, file->statusAtOpen().size);
    zlib_filefunc64_def callbacks = source.callbacks();
    unzFile zip = unzOpen2_64(native.c_str(), &callbacks);
    if (!zip) return std::nullopt;
    std::vector<ZipListedEntry> entries;
    int err = unzGoToFirstFile(zip);
    for (; err == UNZ_OK; err = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        std::string name(0xFFFF + 1, '\0');
        if (unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()),
                                    nullptr, 0, nullptr, 0) != UNZ_OK) {
            err = UNZ_BADZIPFILE;
            break;
        }
        name.resize(info.size_filename);
        ZipListedEntry entry;
        // Bit 11: the name is UTF-8 (other tools); without it, the system's own GBK.
        entry.name = (info.flag & 0x800) ? Text::fromUtf8(name) : Text(name);
        entry.size = info.uncompressed_size;
        entry.packedSize = info.compressed_size;
        entry.method = static_cast<std::uint32_t>(info.compression_method);
        entry.crc = static_cast<std::uint32_t>(info.crc);
        const std::uint32_t date = static_cast<std::uint32_t>(info.dosDate >> 16);
        const std::uint32_t time = static_cast<std::uint32_t>(info.dosDate & 0xFFFF);
        entry.year = 1980 + static_cast<int>(date >> 9);
        entry.month = static_cast<int>((date >> 5) & 0xF);
        entry.day = static_cast<int>(date & 0x1F);
        entry.hour = static_cast<int>(time >> 11);
        entry.minute = static_cast<int>((time >> 5) & 0x3F);
        entry.second = static_cast<int>((time & 0x1F) * 2);
        entries.push_back(std::move(entry));
    }
    unzClose(zip);
    if (err != UNZ_END_OF_LIST_OF_FILE) return std::nullopt;
    return entries;
}

}  // namespace exam
