// Packing writes every record by hand, because the answer archive's layout is fixed byte for
// byte. The calling thread walks the source, reads every file and writes the archive, all in
// walk order; only the compression of the pieces read runs on other threads (PackPipeline). All
// file access goes through FileSystem.
#include "files/ZipPacker.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

#include "files/ArchiveWriter.h"
#include "files/DeflatePiece.h"
#include "files/PackPipeline.h"

namespace exam::zip {

namespace {

// A file is read and compressed in pieces of this size, whatever the number of threads, so that
// the archive is the same on one core and on many.
constexpr std::size_t PieceSize = 1024 * 1024;
// Each deflated piece is primed with this much of the file before it: deflate's whole window,
// so that splitting costs next to nothing in size.
constexpr std::size_t DictionarySize = 32 * 1024;
// Pieces read ahead of the archive: two for each thread and two more keep every thread busy;
// never more than this many, so that the memory stays small on a machine of many cores.
constexpr std::size_t QueuedPiecesMax = 16;
// Entries queued and not yet written, at most, however small (an empty file has no bytes).
constexpr std::size_t QueuedStepsMax = 1024;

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

// A folder's names in the order NTFS lists them, whatever file system holds the folder: byte by
// byte, the ASCII letters compared as capitals ("a.txt" before "B.txt" before "_x"). A Linux
// folder lists in the order of its hash table and a FAT one in the order of creation; taking the
// names in one order makes the same folder give the same archive on every computer. (NTFS folds
// the other cased letters of Unicode too, which exam folders hardly use.)
std::vector<std::string> inListingOrder(std::vector<std::string> names) {
    auto capital = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
                return capital(static_cast<unsigned char>(x)) < capital(static_cast<unsigned char>(y));
            });
    });
    return names;
}

std::int32_t countBelow(const std::string& folder, std::vector<fs::FileId>& walking) {
    auto names = fs::listFolder(folder);
    if (!names) return 0;
    std::int32_t count = 0;
    for (const std::string& name : *names) {
        const std::string path = fs::joinPath(folder, name);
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
    std::string folder;  // with its trailing separator, or empty for the current folder
    std::string name;
};

NativeSplit splitNative(const std::string& path) {
    const auto slash = path.rfind(fs::separator());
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

// A file entry's record as far as it is known at the open: all but offset, CRC-32 and sizes.
EntryRecord fileRecord(const Text& name, const fs::FileStatus& st) {
    EntryRecord e;
    e.name = name.bytes();
    e.method = storedByName(e.name) ? 0 : 8;
    e.flags = e.method == 8 ? 0x0002 : 0;
    e.dosTime = dosDateTime(st.modified);
    e.modified = timestampSeconds(st.modified);
    e.accessed = timestampSeconds(st.accessed);
    e.created = timestampSeconds(st.created);
    std::uint32_t dos = (st.readOnly ? 0x01 : 0) | (st.hidden ? 0x02 : 0) | (st.system ? 0x04 : 0) |
                        (st.archive ? 0x20 : 0);
    std::uint32_t unixMode = 0x8000 | 0x0100 | (st.readOnly ? 0 : 0x0080);
    e.attributes = (unixMode << 16) | dos;
    return e;
}

// Reads until the buffer is full or the file ends; bytes read, -1 on failure.
std::int64_t readFully(fs::File& file, unsigned char* buffer, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        std::int64_t got = file.read(reinterpret_cast<char*>(buffer) + filled, count - filled);
        if (got < 0) return -1;
        if (got == 0) break;
        filled += std::size_t(got);
    }
    return std::int64_t(filled);
}

// True when the file has more bytes than it had when it was opened, all of which were read.
bool grewWhileRead(fs::File& file) {
    char extra;
    return file.read(&extra, 1) != 0;
}

// The end of a piece's input, the dictionary of the piece after it.
std::unique_ptr<unsigned char[]> tailOf(const DeflatePiece& piece, std::size_t& size) {
    size = std::min(piece.size, DictionarySize);
    auto tail = std::make_unique<unsigned char[]>(size);
    std::memcpy(tail.get(), piece.input.get() + piece.size - size, size);
    return tail;
}

Text entryName(const Text& relative, const std::string& nativeName) {
    Text name = fs::textFromNative(nativeName);
    return relative.empty() ? name : relative + Text("/") + name;
}

}  // namespace

ZipPacker::ZipPacker(const ZipArchiver::ProgressHandler& progress, unsigned threads)
    : progress_(progress), threads_(std::max(threads, 1u)) {}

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

    ArchiveWriter writer(std::move(temporary.file));
    writtenElsewhere_ = fs::filesOpenForWritingElsewhere();
    const std::size_t pieces = std::min(2 * std::size_t(threads_) + 2, QueuedPiecesMax);
    const PackPipeline::Budget budget {pieces * PieceSize, QueuedStepsMax};
    if (!st->isFolder) {
        std::string base = from;
        while (base.size() > 1 && base.back() == fs::separator()) base.pop_back();
        auto slash = base.rfind(fs::separator());
        // A single file raises no progress event.
        pipeline_ = std::make_unique<PackPipeline>(writer, nullptr, 0, threads_, budget);
        addFile(from, fs::textFromNative(slash == std::string::npos ? base
                                                                    : base.substr(slash + 1)));
    } else {
        walking_.push_back(st->id);
        const std::int32_t total = countBelow(from, walking_);
        pipeline_ = std::make_unique<PackPipeline>(writer, &progress_, total, threads_, budget);
        walk(from, Text());
    }
    pipeline_->finish();
    const bool walked = !pipeline_->failed();
    pipeline_.reset();

    // A walk that stopped at an entry still leaves a readable archive of the entries before it,
    // and that replaces the destination; an archive that did not reach the disk whole does not.
    if (!writer.close()) return 0;
    held.reset();  // a replacement may not be allowed while the old file is open
    if (!fs::replaceFile(temporary.path, *to)) return 0;
    remover.release();
    return walked ? 1 : 0;
}

bool ZipPacker::walk(const std::string& folder, const Text& relative) {
    if (pipeline_->stopped()) return true;
    auto files = fs::listFolder(folder);
    if (!files) return failEntry();
    for (const std::string& name : inListingOrder(std::move(*files))) {
        if (pipeline_->stopped()) return true;
        const std::string path = fs::joinPath(folder, name);
        auto st = fs::status(path);
        if (!st || st->isFolder) continue;
        if (!addFile(path, entryName(relative, name))) return false;
    }
    auto folders = fs::listFolder(folder);
    if (!folders) return failEntry();
    for (const std::string& name : inListingOrder(std::move(*folders))) {
        if (pipeline_->stopped()) return true;
        const std::string path = fs::joinPath(folder, name);
        auto st = fs::status(path);
        if (!st || !st->isFolder) continue;
        const Text inner = entryName(relative, name);
        pipeline_->addFolder(inner);
        pipeline_->keepWithinBudget();
        if (std::find(walking_.begin(), walking_.end(), st->id) != walking_.end()) continue;
        walking_.push_back(st->id);
        bool ok = walk(path, inner);
        walking_.pop_back();
        if (!ok) return false;
    }
    return true;
}

bool ZipPacker::addFile(const std::string& path, const Text& name) {
    auto file = fs::File::open(path, fs::File::Read, fs::File::Creation::OpenExisting,
                               fs::File::ShareRead);
    if (!file) return failEntry();
    const fs::FileStatus& st = file->statusAtOpen();
    if (writtenElsewhere_.count(st.id) || st.size > Max32) return failEntry();
    return queueData(*file, fileRecord(name, st));
}

// The pieces follow the size the file had when it was opened; a file that ends sooner, or has
// more after that size, changed while it was read, and its entry fails once its data is written.
bool ZipPacker::queueData(fs::File& file, EntryRecord record) {
    const auto method =
        record.method == 0 ? DeflatePiece::Method::Store : DeflatePiece::Method::Deflate;
    std::optional<EntryRecord> first = std::move(record);
    std::uint64_t left = file.statusAtOpen().size;
    PackPipeline::FileEnd end;
    end.crc = libdeflate_crc32(0, nullptr, 0);
    std::unique_ptr<unsigned char[]> dictionary;
    std::size_t dictionarySize = 0;
    for (;;) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(left, PieceSize));
        auto piece = std::make_unique<DeflatePiece>(method, want);
        const std::int64_t got = readFully(file, piece->input.get(), want);
        if (got < 0) return failEntry();
        piece->size = std::size_t(got);
        end.crc = libdeflate_crc32(end.crc, piece->input.get(), piece->size);
        end.size += piece->size;
        left -= piece->size;
        const bool last = piece->size < want || left == 0;
        if (last) {
            end.sizeChanged = piece->size < want || grewWhileRead(file);
            piece->end = DeflatePiece::End::Final;
        }
        if (method == DeflatePiece::Method::Deflate) {
            piece->dictionary = std::move(dictionary);
            piece->dictionarySize = dictionarySize;
            if (!last) dictionary = tailOf(*piece, dictionarySize);
        }
        pipeline_->addPiece(std::move(piece), std::move(first),
                            last ? std::optional(end) : std::nullopt);
        first.reset();
        pipeline_->keepWithinBudget();
        if (last) return !end.sizeChanged;
        if (pipeline_->stopped()) return true;
    }
}

bool ZipPacker::failEntry() {
    pipeline_->addFailure();
    return false;
}

}  // namespace exam::zip
