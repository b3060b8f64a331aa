// The file system calls on Windows: the W (UTF-16) functions throughout.
//
// Paths: a GBK path becomes UTF-8 (the native form that the layers above see and cut) and every
// "/" becomes "\"; each call converts the UTF-8 to UTF-16. Going through Unicode rather than the
// ANSI functions reaches every file name, also one the ANSI code page cannot write; such a name
// becomes a text with "?" only where the system needs it as a text (an entry name).
//
// Share modes are Windows' own: each handle is opened with FILE_SHARE_READ and FILE_SHARE_WRITE
// as its Share flags say, and the system refuses a conflicting open from any program, this one
// included (a sharing violation). So the archive writer's "no sharing" keeps every other program
// out of the archive being written, and a source file that another program holds open for
// writing cannot be opened for packing, which shares it for reading only. Deleting and renaming
// are never shared: an open file keeps its name.
//
// Positions: each open file keeps its own position and every read and write names its offset, so
// that the positioned reads of the unpacking thread and the writes of the calling thread never
// move each other's place (a synchronous handle's own pointer is not used).
#include <windows.h>

#include <algorithm>
#include <climits>

#include "core/SystemError.h"
#include "core/Utf16.h"
#include "files/FileSystem.h"

namespace exam::fs {

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpoch = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;
// The largest piece one ReadFile or WriteFile is given.
constexpr std::size_t kPieceMax = 1u << 30;

std::wstring wide(const std::string& native) { return utf8ToUtf16(native); }

std::int64_t unixSeconds(const FILETIME& time) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                  time.dwLowDateTime) -
        kUnixEpoch;
    // Whole seconds, rounded down also before 1970.
    return ticks >= 0 ? ticks / kTicksPerSecond : -((-ticks + kTicksPerSecond - 1) / kTicksPerSecond);
}

FILETIME fileTime(std::int64_t unixSeconds) {
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(unixSeconds * kTicksPerSecond + kUnixEpoch);
    return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

FileStatus fromAttributes(DWORD attributes, std::uint64_t size, const FILETIME& created,
                          const FILETIME& accessed, const FILETIME& modified) {
    FileStatus s;
    s.isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A folder's read-only attribute means nothing to Windows (Explorer uses it for folders
    // with a view of their own): a folder is never read-only here.
    s.readOnly = !s.isFolder && (attributes & FILE_ATTRIBUTE_READONLY);
    s.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    s.system = (attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
    s.archive = (attributes & FILE_ATTRIBUTE_ARCHIVE) != 0;
    s.size = s.isFolder ? 0 : size;
    s.modified = unixSeconds(modified);
    s.accessed = unixSeconds(accessed);
    s.created = unixSeconds(created);
    return s;
}

std::optional<FileStatus> statusOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return {};
    FileStatus s = fromAttributes(
        info.dwFileAttributes,
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
        info.ftCreationTime, info.ftLastAccessTime, info.ftLastWriteTime);
    s.id = {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return s;
}

// The attributes as the file's folder records them, which the listing shows. Windows gives the
// same by handle; Wine marks a Unix dot file hidden only when asked by name.
void takeAttributesByName(const std::string& native, FileStatus& s) {
    const DWORD attributes = GetFileAttributesW(wide(native).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    s.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    s.system = (attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
}

// GetLastError survives the calls made after a failure, so that lastErrorText tells the failure.
class KeepLastError {
public:
    KeepLastError() : error_(GetLastError()) {}
    ~KeepLastError() { SetLastError(error_); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

private:
    DWORD error_;
};

bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The length of the part of a path that is never made as a folder: "C:", "C:\", "\\server\share\".
std::size_t rootLength(const std::string& native) {
    if (native.size() >= 2 && native[1] == ':') return native.size() >= 3 && native[2] == '\\' ? 3 : 2;
    if (native.starts_with("\\\\")) {
        std::size_t end = native.find('\\', 2);                                  // after the server
        if (end != std::string::npos) end = native.find('\\', end + 1);         // after the share
        return end == std::string::npos ? native.size() : end + 1;
    }
    return native.starts_with("\\") ? 1 : 0;
}

}  // namespace

struct File::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    FileStatus opened;
    unsigned access = 0;
    std::uint64_t position = 0;

    ~Impl() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }

    // One ReadFile or WriteFile at an offset; the bytes moved, or -1.
    std::int64_t transfer(bool writing, std::uint64_t offset, char* data, std::size_t count) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD moved = 0;
        const DWORD piece = static_cast<DWORD>(std::min(count, kPieceMax));
        const BOOL done = writing ? WriteFile(handle, data, piece, &moved, &at)
                                  : ReadFile(handle, data, piece, &moved, &at);
        if (done) return moved;
        // Reading at or past the end is an empty read, not a failure.
        return !writing && GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }

    bool writeAllAt(std::uint64_t offset, const char* data, std::size_t count) {
        while (count > 0) {
            const std::int64_t put = transfer(true, offset, const_cast<char*>(data), count);
            if (put <= 0) return false;
            data += put;
            offset += static_cast<std::uint64_t>(put);
            count -= static_cast<std::size_t>(put);
        }
        return true;
    }
};

std::string nativePath(const Text& path) {
    std::string native = path.toUtf8();
    std::replace(native.begin(), native.end(), '/', '\\');
    return native;
}

Text textFromNative(const std::string& native) { return Text::fromUtf8(native); }

bool isAbsolute(const std::string& native) {
    return (native.size() >= 3 && native[1] == ':' && native[2] == '\\') ||
           native.starts_with("\\\\");
}

char separator() { return '\\'; }

// Opened for its attributes only, which no share mode refuses, so that a file another program
// holds without sharing still has a status; a folder needs the backup flag to be opened at all.
std::optional<FileStatus> status(const std::string& native) {
    if (native.empty()) return {};
    HANDLE handle = CreateFileW(wide(native).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        std::optional<FileStatus> s = statusOf(handle);
        KeepLastError keep;
        CloseHandle(handle);
        if (s) takeAttributesByName(native, *s);
        return s;
    }
    // Some system files cannot be opened even so (the paging file): their listing still tells
    // what they are, without an identity.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide(native).c_str(), GetFileExInfoStandard, &data)) return {};
    return fromAttributes(data.dwFileAttributes,
                          (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                          data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime);
}

std::optional<std::vector<std::string>> listFolder(const std::string& native) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(wide(joinPath(native, "*")).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        // An empty folder still lists "." and ".."; only a drive root can list nothing.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
        return {};
    }
    std::vector<std::string> names;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(utf16ToUtf8(name));
    } while (FindNextFileW(search, &found));
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    if (!complete) return {};
    return names;
}

bool makeFolder(const std::string& native) {
    if (CreateDirectoryW(wide(native).c_str(), nullptr)) return true;
    KeepLastError keep;
    auto s = status(native);
    return s && s->isFolder;
}

bool makeFolders(const std::string& native) {
    if (native.empty()) return false;
    const std::size_t root = rootLength(native);
    for (std::size_t at = native.find('\\', root); at != std::string::npos;
         at = native.find('\\', at + 1)) {
        if (at == 0 || native[at - 1] == '\\') continue;
        if (!makeFolder(native.substr(0, at))) return false;
    }
    if (native.size() <= root || native.back() == '\\') {
        auto s = status(native);
        return s && s->isFolder;
    }
    return makeFolder(native);
}

bool canCreateFileIn(const std::string& native) {
    const std::string probe =
        joinPath(native, ".examclient-probe-" + std::to_string(GetCurrentProcessId()));
    HANDLE file = CreateFileW(wide(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

std::string lastErrorText() { return systemErrorText(GetLastError()); }

// Read-only, hidden and system go; the archive bit, which only backup programs read, stays.
bool resetAttributes(const std::string& native) {
    const std::wstring path = wide(native);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return missing(GetLastError());
    constexpr DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || !(attributes & kept)) return true;
    DWORD wanted = attributes & ~kept;
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(path.c_str(), wanted) != 0;
}

// Only a symbolic link (or another name-surrogate reparse point) leads elsewhere; its target is
// the final path of the file that opening it reaches.
std::optional<std::string> resolvedPath(const std::string& native) {
    if (native.empty()) return native;
    const std::wstring path = wide(native);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return native;
    }
    HANDLE target = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) return {};
    std::wstring final(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(target, final.data(),
                                                   static_cast<DWORD>(final.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(target);
    if (length == 0 || length >= final.size()) return {};
    final.resize(length);
    // "\\?\C:\..." and "\\?\UNC\server\..." as ordinary paths.
    if (final.starts_with(L"\\\\?\\UNC\\")) {
        final = L"\\\\" + final.substr(8);
    } else if (final.starts_with(L"\\\\?\\")) {
        final = final.substr(4);
    }
    return utf16ToUtf8(final);
}

bool removeFile(const std::string& native) {
    return DeleteFileW(wide(native).c_str()) != 0 || missing(GetLastError());
}

// MoveFileEx rather than ReplaceFile: on NTFS a rename over an existing name is one operation
// of the file system's journal, so that after a crash or a power loss the name leads to the old
// file or to the new one, which the caller has already flushed to the disk. ReplaceFile is a
// sequence of renames that can fail half-way with the old file moved aside under another name
// (its ERROR_UNABLE_TO_MOVE_REPLACEMENT_2), and it only works when the old file exists.
// MOVEFILE_WRITE_THROUGH returns only once the file system has written the change through. The
// rename is refused while any other handle has the old file open (none shares deleting), and a
// read-only old file is refused too: the caller tests both by opening it for writing first.
bool replaceFile(const std::string& from, const std::string& to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Nothing to find: a file that another program holds open for writing refuses the packer's own
// open, which allows others to read only, and a program that wants to write it later is
// refused while the packer holds it.
std::set<FileId> filesOpenForWritingElsewhere() { return {}; }

// The time-zone rules of Windows for that year, as Explorer shows file times.
LocalTime toLocalTime(std::int64_t unixSeconds) {
    const FILETIME utc = fileTime(unixSeconds);
    SYSTEMTIME universal{};
    SYSTEMTIME local{};
    if (!FileTimeToSystemTime(&utc, &universal) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
        return {};
    }
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

std::int64_t standardOffsetSeconds() {
    TIME_ZONE_INFORMATION zone{};
    if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
    return -static_cast<std::int64_t>(zone.Bias + zone.StandardBias) * 60;
}

std::int64_t fromLocalTime(const LocalTime& local) {
    SYSTEMTIME wall{};
    wall.wYear = static_cast<WORD>(local.year);
    wall.wMonth = static_cast<WORD>(local.month);
    wall.wDay = static_cast<WORD>(local.day);
    wall.wHour = static_cast<WORD>(local.hour);
    wall.wMinute = static_cast<WORD>(local.minute);
    wall.wSecond = static_cast<WORD>(local.second);
    SYSTEMTIME universal{};
    FILETIME utc{};
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &wall, &universal) ||
        !SystemTimeToFileTime(&universal, &utc)) {
        return 0;
    }
    return unixSeconds(utc);
}

std::int64_t currentTime() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return unixSeconds(now);
}

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() = default;

std::unique_ptr<File> File::open(const std::string& native, Access access, Creation creation,
                                 Share share) {
    if (native.empty()) return nullptr;
    const DWORD desired = ((access & Read) ? GENERIC_READ : 0) | ((access & Write) ? GENERIC_WRITE : 0);
    const DWORD sharing =
        ((share & ShareRead) ? FILE_SHARE_READ : 0) | ((share & ShareWrite) ? FILE_SHARE_WRITE : 0);
    DWORD disposition = OPEN_EXISTING;
    switch (creation) {
        case Creation::OpenExisting: disposition = OPEN_EXISTING; break;
        case Creation::CreateAlways: disposition = CREATE_ALWAYS; break;
        case Creation::OpenAlways: disposition = OPEN_ALWAYS; break;
        case Creation::CreateNew: disposition = CREATE_NEW; break;
    }
    auto impl = std::make_unique<Impl>();
    impl->handle = CreateFileW(wide(native).c_str(), desired, sharing, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl->handle == INVALID_HANDLE_VALUE) return nullptr;
    // Only a file on a disk: a device name (CON, NUL, COM1) or a pipe is no file of an exam.
    std::optional<FileStatus> s;
    if (GetFileType(impl->handle) == FILE_TYPE_DISK) s = statusOf(impl->handle);
    if (!s || s->isFolder) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    impl->opened = *s;
    takeAttributesByName(native, impl->opened);
    impl->access = access;
    return std::unique_ptr<File>(new File(std::move(impl)));
}

std::int64_t File::read(char* buffer, std::size_t count) {
    if (!(impl_->access & Read)) return -1;
    const std::int64_t got = impl_->transfer(false, impl_->position, buffer, count);
    if (got > 0) impl_->position += static_cast<std::uint64_t>(got);
    return got;
}

bool File::writeAll(const char* data, std::size_t count) {
    // Bytes written before a failure still count: the position moves past them.
    while (count > 0) {
        const std::int64_t put = impl_->transfer(true, impl_->position, const_cast<char*>(data), count);
        if (put <= 0) return false;
        impl_->position += static_cast<std::uint64_t>(put);
        data += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

bool File::writeAt(std::uint64_t offset, const char* data, std::size_t count) {
    return impl_->writeAllAt(offset, data, count);
}

std::optional<std::uint64_t> File::seek(std::int64_t offset, From from) {
    std::int64_t base = 0;
    if (from == From::Current) {
        base = static_cast<std::int64_t>(impl_->position);
    } else if (from == From::End) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(impl_->handle, &size)) return {};
        base = size.QuadPart;
    }
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > LLONG_MAX - offset)) return {};
    impl_->position = static_cast<std::uint64_t>(base + offset);
    return impl_->position;
}

std::optional<FileStatus> File::status() const { return statusOf(impl_->handle); }

const FileStatus& File::statusAtOpen() const { return impl_->opened; }

std::int64_t File::readAt(std::uint64_t offset, char* buffer, std::size_t count) {
    if (!(impl_->access & Read)) return -1;
    return impl_->transfer(false, offset, buffer, count);
}

bool File::setTimes(std::int64_t modified, std::int64_t accessed) {
    const FILETIME written = fileTime(modified);
    const FILETIME read = fileTime(accessed);
    return SetFileTime(impl_->handle, nullptr, &read, &written) != 0;
}

bool File::sync() { return FlushFileBuffers(impl_->handle) != 0; }

// The hidden and system attributes of the file this one replaces. Its permissions are those the
// folder gives every new file, as for any file saved there; read-only is never taken, since the
// replacement must stay removable until it is in place (and the caller refuses a read-only
// original anyway).
void File::takeAccessOf(const File& original) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(original.impl_->handle, &info)) return;
    const DWORD taken = info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (taken == 0) return;
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(impl_->handle, FileBasicInfo, &basic, sizeof basic)) return;
    basic.FileAttributes |= taken;
    SetFileInformationByHandle(impl_->handle, FileBasicInfo, &basic, sizeof basic);
}

}  // namespace exam::fs
