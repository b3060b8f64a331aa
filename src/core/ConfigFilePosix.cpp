// The configuration file on Unix-like systems: a fixed system folder, which an operator (or a
// test) can move with one environment variable, stands for the Windows directory, and the file
// is read whole (when small enough) and looked up by the rules of the Windows profile reader.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/ConfigFile.h"

namespace exam {
namespace {

std::optional<std::string> readSmallFile(const std::string& path, ConfigLookup& lookup) {
    std::error_code error;
    const auto type = std::filesystem::status(path, error).type();
    if (type == std::filesystem::file_type::not_found) {
        lookup.file = ConfigLookup::File::Missing;
        return std::nullopt;
    }
    // Only a regular file: a FIFO or a device would block or never end.
    if (type != std::filesystem::file_type::regular) {
        lookup.file = error ? ConfigLookup::File::Unreadable : ConfigLookup::File::NotAFile;
        if (error) lookup.error = error.message();
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        lookup.file = ConfigLookup::File::Unreadable;
        lookup.error = std::generic_category().message(errno);
        return std::nullopt;
    }
    std::string contents(ConfigFileLimit + 1, '\0');
    in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (in.bad()) {
        lookup.file = ConfigLookup::File::Unreadable;
        lookup.error = std::generic_category().message(errno);
        return std::nullopt;
    }
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > ConfigFileLimit) {
        lookup.file = ConfigLookup::File::TooLarge;
        return std::nullopt;
    }
    contents.resize(got);
    lookup.file = ConfigLookup::File::Read;
    return contents;
}

std::string filePath(std::string_view fileName) {
    std::string name = Text(fileName).toUtf8();
    if (name.find_first_of("/\\") == std::string::npos) return configFolder() + "/" + name;
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

}  // namespace

std::string configFolder() {
    const char* moved = std::getenv(ConfigFolderVariable);
    if (moved && *moved) return moved;
    return DefaultConfigFolder;
}

namespace detail {

ConfigLookup lookUpConfigFile(std::string_view fileName, std::string_view section,
                              std::string_view key) {
    ConfigLookup lookup;
    lookup.path = filePath(fileName);
    const std::optional<std::string> contents = readSmallFile(lookup.path, lookup);
    if (!contents) return lookup;
    ConfigContents found = scanConfigContents(*contents, section, key);
    if (found.binary) lookup.file = ConfigLookup::File::Binary;
    lookup.sectionFound = found.sectionFound;
    lookup.value = std::move(found.value);
    return lookup;
}

}  // namespace detail
}  // namespace exam
