// Packing writes every record by hand, because the answer archive's layout is fixed byte for
// byte. All file access goes through FileSystem.
#include "files/ZipPacker.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string_view>

#include "files/ZipFormat.h"

namespace exam::zip {

namespace {

constexpr std::size_t StoredPiece = 16 * 1024;    // stored data read at once
constexpr std::size_t DeflateInput = 64 * 1024;   // source bytes handed to deflate at once
constexpr std::size_t WriteBuffer = 256 * 1024;   // archive bytes gathered before a write

// Already-compressed formats are stored as they are; the last "." of the whole name counts.
bool storedByName(const std::string& name) {
    static constexpr std::array<std::string_view, 8> kept = {".z",   ".zip", ".zoo", ".arc",
                                                              ".lzh", ".arj", ".gz",  ".tgz"};
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(kept.begin(), kept.end(), ext) != kept.end();
}

}  // namespace

// The archive being written: buffered output, headers patched in place, central records kept
// until the close.
class ArchiveWriter {
public:
    explicit ArchiveWriter(std::unique_ptr<fs::File> file) : file_(std::move(file)) {
        out_.reserve(WriteBuffer + DeflateInput);
    }
    std::uint64_t position() const { return flushed_ + out_.size(); }
    bool ok() const { return ok_; }

    void put(const char* data, std::size_t n) {
        out_.append(data, n);
        if (out_.size() >= WriteBuffer) flush();
    }
    void put(const std::string& bytes) { put(bytes.data(), bytes.size()); }
    // Rewrites bytes already put, at an archive offset.
    void patch(std::uint64_t offset, const std::string& bytes) {
        if (offset >= flushed_) {
            out_.replace(offset - flushed_, bytes.size(), bytes);
        } else if (ok_ && !file_->writeAt(offset, bytes.data(), bytes.size())) {
            ok_ = false;
        }
    }
    void addCentral(const EntryRecord& e) {
        appendCentralHeader(central_, e);
        ++entries_;
    }
    // Central directory and end record; true when the whole archive reached the disk.
    bool close() {
        std::uint64_t centralOffset = position();
        put(central_);
        put(endRecord(entries_, static_cast<std::uint32_t>(central_.size()),
                      static_cast<std::uint32_t>(centralOffset)));
        flush();
        if (ok_ && !file_->sync()) ok_ = false;
        file_.reset();
        return ok_;
    }

private:
    void flush() {
        if (ok_ && !out_.empty() && !file_->writeAll(out_.data(), out_.size())) ok_ = false;
        flushed_ += out_.size();
        out_.clear();
    }

    std::unique_ptr<fs::File> file_;
    std::string out_;
    std::uint64_t flushed_ = 0;
    std::string central_;
    std::uint32_t entries_ = 0;
    bool ok_ = true;
};

// One deflate state and its buffers for a whole pack: set up once, reset per entry.
struct Deflater {
    z_stream z {};
    bool ready = false;
    std::vector<char> input = std::vector<char>(DeflateInput);
    std::vector<char> output = std::vector<char>(DeflateInput);

    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
        if (ready) deflateEnd(&z);
    }
    bool start() {
        if (ready) return deflateReset(&z) == Z_OK;
        // memLevel 9: the largest hash table, a little faster and smaller output at level 8.
        ready = deflateInit2(&z, 8, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
        return ready;
    }
};

namespace {

std::int32_t countBelow(const std::string& folder, std::vector<fs::FileId>& walking) {
    auto names = fs::listFolder(folder);
    if (!names) return 0;
    std::int32_t count = 0;
    for (const std::string& name : *names) {
        const std::string path = joinNative(folder, name);
        auto s = fs::status(path);
        if (!s) continue;
        ++count;
        if (s->isFolder && std::find(walking.begin(), walking.end(), s->id) == walking.end()) {
            walking.push_back(s->id);
            count += countBelow(path, walking);
            walking.pop_back();
        }
    }
    return count;
}

// ---- the temporary archive ----

// The new archive is written beside the destination under a name of its own,
// ".NAME.XXXXXXXX.part" with eight random hex digits, and replaces the destination only when it
// is whole on the disk. A pack that is killed leaves its temporary file behind; the next pack
// of the same destination recognises it by that pattern and removes it.
constexpr std::string_view TemporarySuffix = ".part";
constexpr std::size_t TemporaryRandomDigits = 8;
// Room for the dot, the random part and the suffix within a file name's 255 bytes.
constexpr std::size_t TemporaryStemMax = 200;

struct NativeSplit {
    std::string folder;  // with its trailing "/", or empty for the current folder
    std::string name;
};

NativeSplit splitNative(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// ".NAME." with NAME cut short, never inside a UTF-8 character, when it is too long to leave
// room for the rest of the temporary name.
std::string temporaryPrefix(const std::string& name) {
    std::size_t keep = std::min(name.size(), TemporaryStemMax);
    while (keep > 0 && keep < name.size() &&
           (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return "." + name.substr(0, keep) + ".";
}

bool isTemporaryOf(const std::string& candidate, const std::string& prefix) {
    if (candidate.size() != prefix.size() + TemporaryRandomDigits + TemporarySuffix.size())
        return false;
    if (candidate.compare(0, prefix.size(), prefix) != 0) return false;
    if (candidate.compare(candidate.size() - TemporarySuffix.size(), TemporarySuffix.size(),
                          TemporarySuffix) != 0)
        return false;
    const std::string digits = candidate.substr(prefix.size(), TemporaryRandomDigits);
    return digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Removes what killed packs of this destination left behind. A temporary file that another
// instance of this system is still writing is refused by the share test and stays.
void removeStaleTemporaries(const std::string& destination) {
    const NativeSplit split = splitNative(destination);
    const std::string prefix = temporaryPrefix(split.name);
    auto names = fs::listFolder(split.folder.empty() ? "." : split.folder);
    if (!names) return;
    for (const std::string& name : *names) {
        if (!isTemporaryOf(name, prefix)) continue;
        const std::string path = split.folder + name;
        bool unused = fs::File::open(path, fs::File::Write, fs::File::Creation::OpenExisting,
                                     fs::File::ShareNone) != nullptr;
        if (unused) fs::removeFile(path);
    }
}

struct Temporary {
    std::string path;
    std::unique_ptr<fs::File> file;
};

// A new, empty temporary file beside the destination, open for writing and shared with no one.
// Empty when the folder is missing or takes no new file.
Temporary createTemporary(const std::string& destination) {
    const NativeSplit split = splitNative(destination);
    const std::string prefix = temporaryPrefix(split.name);
    static std::random_device seed;
    static std::mt19937 random(seed());
    // Another draw only helps when the name was taken; a folder that takes no file fails them all.
    for (int attempt = 0; attempt < 4; ++attempt) {
        char digits[TemporaryRandomDigits + 1];
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
        Temporary t;
        t.path = split.folder + prefix + digits + std::string(TemporarySuffix);
        t.file = fs::File::open(t.path, fs::File::Write, fs::File::Creation::CreateNew,
                                fs::File::ShareNone);
        if (t.file) return t;
    }
    return {};
}

// Removes the temporary file when the pack ends without having put it in place.
class TemporaryRemover {
public:
    explicit TemporaryRemover(std::string path) : path_(std::move(path)) {}
    ~TemporaryRemover() {
        if (!path_.empty()) fs::removeFile(path_);
    }
    TemporaryRemover(const TemporaryRemover&) = delete;
    TemporaryRemover& operator=(const TemporaryRemover&) = delete;
    void release() { path_.clear(); }

private:
    std::string path_;
};

// Adds one file entry. False when the file can't be read under the share rule, is written by
// another process, changes size while read, or the archive can't take it.
bool addFileEntry(ArchiveWriter& writer, Deflater& deflater, const std::string& path,
                  const Text& name, const std::set<fs::FileId>& writtenElsewhere) {
    auto file = fs::File::open(path, fs::File::Read, fs::File::Creation::OpenExisting,
                               fs::File::ShareRead);
    if (!file) return false;
    const fs::FileStatus* st = &file->statusAtOpen();
    if (writtenElsewhere.count(st->id) || st->size > Max32) return false;
    const std::uint64_t offset = writer.position();
    if (offset > Max32) return false;

    EntryRecord e;
    e.name = name.bytes();
    e.method = storedByName(e.name) ? 0 : 8;
    e.flags = e.method == 8 ? 0x0002 : 0;
    e.dosTime = dosDateTime(st->modified);
    e.modified = timestampSeconds(st->modified);
    e.accessed = timestampSeconds(st->accessed);
    e.created = timestampSeconds(st->created);
    // Dot files are what hidden files are here.
    const bool hidden = path[path.rfind('/') + 1] == '.';
    std::uint32_t dos = (st->readOnly ? 0x01 : 0) | (hidden ? 0x02 : 0) | 0x20;
    std::uint32_t unixMode = 0x8000 | 0x0100 | (st->readOnly ? 0 : 0x0080);
    e.attributes = (unixMode << 16) | dos;
    e.offset = static_cast<std::uint32_t>(offset);
    writer.put(localHeader(e));

    std::uint64_t read = 0;
    std::uint32_t crc = crc32(0, nullptr, 0);
    const std::uint64_t dataStart = writer.position();
    std::vector<char>& input = deflater.input;
    if (e.method == 0) {
        for (;;) {
            std::int64_t got = file->read(input.data(), StoredPiece);
            if (got < 0) return false;
            if (got == 0) break;
            crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()), uInt(got));
            read += std::uint64_t(got);
            writer.put(input.data(), std::size_t(got));
        }
    } else {
        if (!deflater.start()) return false;
        z_stream& z = deflater.z;
        std::vector<char>& output = deflater.output;
        int flush = Z_NO_FLUSH;
        while (flush != Z_FINISH) {
            std::int64_t got = file->read(input.data(), input.size());
            if (got < 0) return false;
            if (got == 0) flush = Z_FINISH;
            crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()), uInt(got));
            read += std::uint64_t(got);
            z.next_in = reinterpret_cast<Bytef*>(input.data());
            z.avail_in = uInt(got);
            do {
                z.next_out = reinterpret_cast<Bytef*>(output.data());
                z.avail_out = uInt(output.size());
                deflate(&z, flush);
                writer.put(output.data(), output.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
    }
    const std::uint64_t compressed = writer.position() - dataStart;
    if (read != st->size || compressed > Max32 || !writer.ok()) return false;

    e.crc = crc;
    e.size = static_cast<std::uint32_t>(read);
    e.compressedSize = static_cast<std::uint32_t>(compressed);
    writer.patch(offset, localHeader(e));
    writer.addCentral(e);
    return writer.ok();
}

bool addFolderEntry(ArchiveWriter& writer, const Text& name) {
    const std::uint64_t offset = writer.position();
    if (offset > Max32) return false;
    const std::int64_t now = fs::currentTime();
    EntryRecord e;
    e.name = name.bytes() + "/";
    e.dosTime = dosDateTime(now);
    e.modified = e.accessed = e.created = timestampSeconds(now);
    e.attributes = FolderAttributes;
    e.offset = static_cast<std::uint32_t>(offset);
    writer.put(localHeader(e));
    writer.addCentral(e);
    return writer.ok();
}

Text entryName(const Text& relative, const std::string& nativeName) {
    Text name = fs::textFromNative(nativeName);
    return relative.empty() ? name : relative + Text("/") + name;
}

}  // namespace

ZipPacker::ZipPacker(const ZipArchiver::ProgressHandler& progress, unsigned threads)
    : progress_(progress), threads_(std::max(threads, 1u)), deflater_(std::make_unique<Deflater>()) {}

ZipPacker::~ZipPacker() = default;

std::int32_t ZipPacker::pack(const Text& source, const Text& destination) {
    if (source.empty() || destination.empty()) return -1;
    const std::string from = fs::nativePath(source);
    auto st = fs::status(from);
    if (!st) return -1;

    // A link is followed: the archive takes the place of the file it leads to, and the link
    // stays. A link that leads nowhere can't be written through, as before.
    const auto to = fs::resolvedPath(fs::nativePath(destination));
    if (!to) return 0;
    // Replacing the destination would empty a file packed onto itself before it is read.
    const auto existing = fs::status(*to);
    if (existing && !st->isFolder && existing->id == st->id) return 0;

    // The destination is opened as if it were to be rewritten in place and held, sharing with
    // no one, until the new archive replaces it: whoever would refuse that write (another
    // handle, another instance, a read-only file, a folder) still fails the pack, and no one
    // opens it meanwhile.
    std::unique_ptr<fs::File> held;
    if (existing) {
        held = fs::File::open(*to, fs::File::Write, fs::File::Creation::OpenExisting,
                              fs::File::ShareNone);
        if (!held) return 0;
    }
    removeStaleTemporaries(*to);
    auto temporary = createTemporary(*to);
    if (!temporary.file) return 0;
    if (held) temporary.file->takeAccessOf(*held);
    TemporaryRemover remover(temporary.path);

    writer_ = std::make_unique<ArchiveWriter>(std::move(temporary.file));
    writtenElsewhere_ = fs::filesOpenForWritingElsewhere();

    bool walked;
    if (!st->isFolder) {
        std::string base = from;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        auto slash = base.rfind('/');
        walked = addFileEntry(*writer_, *deflater_, from,
                              fs::textFromNative(slash == std::string::npos
                                                     ? base
                                                     : base.substr(slash + 1)),
                              writtenElsewhere_);
    } else {
        walking_.push_back(st->id);
        total_ = countBelow(from, walking_);
        walked = walk(from, Text());
    }
    // A walk that stopped at an entry still leaves a readable archive of the entries before it,
    // and that replaces the destination; an archive that did not reach the disk whole does not.
    const bool written = writer_->close();
    writer_.reset();
    if (!written) return 0;
    held.reset();  // a replacement may not be allowed while the old file is open
    if (!fs::replaceFile(temporary.path, *to)) return 0;
    remover.release();
    return walked ? 1 : 0;
}

bool ZipPacker::walk(const std::string& folder, const Text& relative) {
    if (cancelled_) return true;
    auto files = fs::listFolder(folder);
    if (!files) return false;
    for (const std::string& name : *files) {
        if (cancelled_) break;
        const std::string path = joinNative(folder, name);
        auto st = fs::status(path);
        if (!st || st->isFolder) continue;
        if (!addFileEntry(*writer_, *deflater_, path, entryName(relative, name),
                          writtenElsewhere_))
            return false;
        if (!reportProgress(progress_, ++done_, total_)) cancelled_ = true;
    }
    auto folders = fs::listFolder(folder);
    if (!folders) return false;
    for (const std::string& name : *folders) {
        if (cancelled_) break;
        const std::string path = joinNative(folder, name);
        auto st = fs::status(path);
        if (!st || !st->isFolder) continue;
        const Text inner = entryName(relative, name);
        if (!addFolderEntry(*writer_, inner)) return false;
        if (!reportProgress(progress_, ++done_, total_)) cancelled_ = true;
        if (std::find(walking_.begin(), walking_.end(), st->id) != walking_.end()) continue;
        walking_.push_back(st->id);
        bool ok = walk(path, inner);
        walking_.pop_back();
        if (!ok) return false;
    }
    return true;
}

}  // namespace exam::zip
