// The configuration file on Windows: the value comes from the Windows profile reader,
// GetPrivateProfileStringA, which looks for a file name without a folder in the Windows
// directory and applies the profile rules itself (case of names, blanks, quotes, the buffer).
//
// The profile reader reports nothing: a file that is missing, locked or broken gives the default
// like a file without the key. For the log line that tells a technician why the address is what
// it is, the file is first looked at here (there, a folder, readable, at most 1 MiB, no zero
// byte, with the same limits as on the other platforms), and the reader is asked twice with two
// defaults (a key that is there gives its value both times) and for its section names.
#include <windows.h>

#include <cstring>
#include <vector>

#include "core/ConfigFile.h"
#include "core/GbkChar.h"
#include "core/SystemError.h"
#include "core/Utf16.h"

namespace exam {
namespace {

constexpr DWORD kValueBuffer = ConfigValueLimit + 1;

std::string windowsFolder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "C:\\Windows";
    return utf16ToUtf8(std::wstring_view(folder, length));
}

// The path in the ANSI code page, as the A function takes it.
std::string ansiPath(const std::wstring& path) {
    const int size = static_cast<int>(path.size());
    const int needed = WideCharToMultiByte(CP_ACP, 0, path.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(needed > 0 ? static_cast<std::size_t>(needed) : 0, '\0');
    if (needed > 0) {
        WideCharToMultiByte(CP_ACP, 0, path.data(), size, out.data(), needed, nullptr, nullptr);
    }
    return out;
}

// Reads the file for the report; empty with the report filled in when it is no readable,
// small text file.
std::optional<std::string> readForReport(const std::wstring& path, ConfigLookup& lookup) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        lookup.file = missing ? ConfigLookup::File::Missing : ConfigLookup::File::Unreadable;
        if (!missing) lookup.error = systemErrorText(error);
        return std::nullopt;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        lookup.file = ConfigLookup::File::NotAFile;
        return std::nullopt;
    }
    // Shared in every way, so that looking never disturbs an editor that has the file open.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        lookup.file = ConfigLookup::File::Unreadable;
        lookup.error = systemErrorText(GetLastError());
        return std::nullopt;
    }
    std::optional<std::string> contents;
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK) {
        lookup.file = ConfigLookup::File::NotAFile;
    } else if (!GetFileSizeEx(file, &size)) {
        lookup.file = ConfigLookup::File::Unreadable;
        lookup.error = systemErrorText(GetLastError());
    } else if (static_cast<unsigned long long>(size.QuadPart) > ConfigFileLimit) {
        lookup.file = ConfigLookup::File::TooLarge;
    } else {
        std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
        DWORD got = 0;
        if (!bytes.empty() && !ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got,
                                        nullptr)) {
            lookup.file = ConfigLookup::File::Unreadable;
            lookup.error = systemErrorText(GetLastError());
        } else {
            bytes.resize(got);
            lookup.file = ConfigLookup::File::Read;
            contents = std::move(bytes);
        }
    }
    CloseHandle(file);
    return contents;
}

std::string profileString(const std::string& section, const std::string& key, const char* fallback,
                          const char* file) {
    std::string value(kValueBuffer, '\0');
    const DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), fallback,
                                                  value.data(), kValueBuffer, file);
    value.resize(length);
    return value;
}

// A value cut by the buffer ends inside a double-byte character when the character's first
// byte was the last to fit; that byte alone is dropped, as the other platforms never keep it.
void dropCutCharacter(std::string& value) {
    std::size_t i = 0;
    while (i < value.size()) {
        if (isGbkLeadByte(static_cast<unsigned char>(value[i])) && i + 1 == value.size()) {
            value.pop_back();
            return;
        }
        i += isGbkLeadByte(static_cast<unsigned char>(value[i])) ? 2 : 1;
    }
}

// Whether the reader knows the section, compared as Windows compares names: ordinal, without
// regard to letter case.
bool sectionListed(const std::string& section, const char* file) {
    std::vector<char> names(4096);
    for (;;) {
        const DWORD length =
            GetPrivateProfileSectionNamesA(names.data(), static_cast<DWORD>(names.size()), file);
        if (length + 2 < names.size() || names.size() >= (16u << 20)) break;
        names.resize(names.size() * 2);
    }
    const std::wstring wanted = gbkToUtf16(section);
    for (const char* name = names.data(); *name; name += std::strlen(name) + 1) {
        const std::wstring listed = gbkToUtf16(name);
        if (CompareStringOrdinal(listed.data(), static_cast<int>(listed.size()), wanted.data(),
                                 static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string configFolder() {
    const std::string moved = environmentValue(ConfigFolderVariable);
    return moved.empty() ? windowsFolder() : moved;
}

namespace detail {

ConfigLookup lookUpConfigFile(std::string_view fileName, std::string_view section,
                              std::string_view key) {
    ConfigLookup lookup;
    const std::string name = Text(fileName).toUtf8();
    const bool bare = name.find_first_of("/\\") == std::string::npos;
    const bool moved = !environmentValue(ConfigFolderVariable).empty();
    lookup.path = bare ? configFolder() + "\\" + name : name;
    const std::wstring widePath = utf8ToUtf16(lookup.path);
    const std::optional<std::string> contents = readForReport(widePath, lookup);
    if (!contents) return lookup;
    if (scanConfigContents(*contents, section, key).binary) {
        lookup.file = ConfigLookup::File::Binary;
        return lookup;
    }

    // A bare name is handed to the reader as it is, so that Windows itself finds it in the
    // Windows directory; a moved folder or a path goes as a whole path.
    const std::string file = bare && !moved ? std::string(fileName) : ansiPath(widePath);
    const std::string sectionName(section);
    const std::string keyName(key);
    std::string value = profileString(sectionName, keyName, "a", file.c_str());
    if (value == profileString(sectionName, keyName, "b", file.c_str())) {
        dropCutCharacter(value);
        lookup.value = Text(value);
    }
    lookup.sectionFound = lookup.value.has_value() || sectionListed(sectionName, file.c_str());
    return lookup;
}

}  // namespace detail
}  // namespace exam
