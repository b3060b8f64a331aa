// Helpers of the archive tests: real files in temporary folders, and the independent tools
// (Info-ZIP, 7z, Python's zipfile through ziptool.py) run with a watchdog. Paths are UTF-8
// strings, as the file system's names are on Linux; the system under test gets them as GBK.
#pragma once

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Process.h"
#include "TestSupport.h"
#include "core/Text.h"

namespace testing {

using exam::test::Run;
using exam::test::TemporaryFolder;
using Strings = std::vector<std::string>;

inline Run run(const std::string& program, const Strings& args, int watchdogMs = 60000) {
    return exam::test::run(program, args, {.watchdog = std::chrono::milliseconds(watchdogMs)});
}

// The hex of bytes as zipfile writes it: two digits a byte, nothing between.
inline std::string plainHex(std::string_view bytes) {
    std::string spaced = exam::test::hex(bytes);
    spaced.erase(std::remove(spaced.begin(), spaced.end(), ' '), spaced.end());
    return spaced;
}

inline std::string zipTool() { return EXAM_SOURCE_DIR "/tests/files/ziptool.py"; }

inline Run python(const Strings& args) {
    Strings all{zipTool()};
    all.insert(all.end(), args.begin(), args.end());
    return run("python3", all);
}

// zipfile's view of an archive: {"testzip", "entries": [...]} (see ziptool.py); null when the
// tool said nothing that reads as JSON.
inline nlohmann::json inspect(const std::string& archive) {
    const Run r = python({"inspect", archive});
    return nlohmann::json::parse(r.out, nullptr, false);
}

// The entries of what inspect() gave; none when it gave no archive.
inline nlohmann::json entries(const nlohmann::json& archive) {
    if (!archive.is_object() || !archive.contains("entries")) return nlohmann::json::array();
    return archive["entries"];
}

inline std::filesystem::path fsPath(const std::string& utf8) { return exam::test::pathOf(utf8); }

inline bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(fsPath(path), error);
}

inline long long sizeOf(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(fsPath(path), error);
    return error ? -1 : static_cast<long long>(size);
}

inline bool isFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(fsPath(path), error);
}

inline bool isFolder(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(fsPath(path), error);
}

inline bool makeFolders(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(fsPath(path), error);
    return isFolder(path);
}

inline bool writeFile(const std::string& path, std::string_view bytes) {
    return exam::test::writeFile(fsPath(path), bytes);
}

inline std::string readFile(const std::string& path) { return exam::test::readFile(fsPath(path)); }

// Random numbers for test data: the same seed gives the same data.
class Random {
public:
    explicit Random(std::uint32_t seed) : engine_(seed) {}
    // A number from 0 to n - 1.
    std::uint32_t bounded(std::uint32_t n) { return static_cast<std::uint32_t>(engine_() % n); }
    std::uint32_t next() { return static_cast<std::uint32_t>(engine_()); }

private:
    std::mt19937 engine_;
};

// Whether `text` holds `part`.
inline bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

inline std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// `pattern` with "%1" replaced by `n`.
inline std::string withNumber(std::string pattern, int n) {
    const std::size_t at = pattern.find("%1");
    if (at != std::string::npos) pattern.replace(at, 2, std::to_string(n));
    return pattern;
}

// The names in `folder` (files and folders, hidden ones too), sorted.
inline Strings namesIn(const std::string& folder) {
    Strings names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fsPath(folder), error)) {
        names.push_back(exam::test::utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A folder that takes a pack a second or more: `texts` files of 2 MB of words, which deflate
// well, and `randoms` files of 1.5 MB of random bytes, which do not, named by the patterns (the
// file's number for %1) below folder. The same seed gives the same files.
inline bool writePackLoad(const std::string& folder, std::uint32_t seed,
                          const std::string& textPattern, int texts,
                          const std::string& randomPattern, int randoms) {
    Random random(seed);
    const auto below = [&random](std::uint32_t n) { return random.bounded(n); };
    Strings words;
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        for (int n = 2 + int(below(8)); n > 0; --n) w += char('a' + below(26));
        words.push_back(w);
    }
    for (int f = 0; f < texts; ++f) {
        std::string text;
        text.reserve(2200000);
        while (text.size() < 2000000) text += words[below(std::uint32_t(words.size()))] + ' ';
        if (!writeFile(folder + "/" + withNumber(textPattern, f), text)) return false;
    }
    for (int f = 0; f < randoms; ++f) {
        std::string data(1500000, '\0');
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
            const std::uint32_t word = random.next();
            std::memcpy(data.data() + i, &word, 4);
        }
        if (!writeFile(folder + "/" + withNumber(randomPattern, f), data)) return false;
    }
    return true;
}

// Relative path -> contents ("/" at the end for folders), of everything below root.
inline std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> all;
    std::error_code error;
    const std::filesystem::path base = fsPath(root);
    for (auto it = std::filesystem::recursive_directory_iterator(base, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string rel = exam::test::utf8(std::filesystem::relative(it->path(), base));
        if (it->is_directory()) {
            all[rel + "/"] = std::string();
        } else {
            all[rel] = exam::test::readFile(it->path());
        }
    }
    return all;
}

using Tree = std::map<std::string, std::string>;

// What `tree` holds at `key`; empty when nothing.
inline std::string valueOf(const Tree& tree, const std::string& key) {
    const auto found = tree.find(key);
    return found == tree.end() ? std::string() : found->second;
}

inline Strings keysOf(const Tree& tree) {
    Strings keys;
    for (const auto& [key, value] : tree) keys.push_back(key);
    return keys;
}

// A path as the system passes it: GBK text.
// The time_t of a local date and time, as an archive's DOS time stands for it.
inline std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

inline exam::Text gbk(const std::string& path) { return exam::Text::fromUtf8(path); }

// The archive command line of this build.
inline std::string examzip() { return EXAM_BINARY_DIR "/tools/examzip"; }

// The little-endian numbers of a ZIP record at `at`.
inline std::uint16_t u16At(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}
inline std::uint32_t u32At(std::string_view bytes, std::size_t at) {
    return u16At(bytes, at) | static_cast<std::uint32_t>(u16At(bytes, at + 2)) << 16;
}

// The names of the archive's entries as zipfile reads them, turned from GBK into UTF-8.
inline Strings entryNames(const nlohmann::json& archive) {
    Strings all;
    for (const nlohmann::json& v : entries(archive)) {
        all.push_back(exam::Text(exam::test::fromHex(v["name"].get<std::string>())).toUtf8());
    }
    return all;
}

// The lines of a text, without the empty rest after a last line end.
inline Strings linesOf(const std::string& text) {
    Strings lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

inline std::string trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && blank(text[first])) ++first;
    return text.substr(first);
}

// How a run of examzip ended, as one text to compare: its exit status and the last line it
// printed (the component's result), or that it crashed or hung. Comparing the whole text checks
// both, so an examzip that crashes before printing can't pass for a result.
inline std::string outcome(const Run& r) {
    if (!r.finished) return "did not finish";
    if (r.crashed) return "crashed (signal " + std::to_string(r.signal) + ")";
    const Strings lines = linesOf(trimmed(r.out));
    return "exit " + std::to_string(r.exitCode) + ", printed " + (lines.empty() ? "" : lines.back());
}
// What a run whose component returned `result` shows: the exit status is 0 only for 1.
inline std::string outcomeOf(int result) {
    return "exit " + std::to_string(result == 1 ? 0 : 1) + ", printed " + std::to_string(result);
}

// What a pack leaves beside its destination while it runs: ".NAME.XXXXXXXX.part".
inline Strings temporaries(const std::string& folder) {
    static const std::regex pattern("^\\..*\\.[0-9a-f]{8}\\.part$");
    Strings found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fsPath(folder), error)) {
        const std::string name = exam::test::utf8(entry.path().filename());
        if (entry.is_regular_file() && std::regex_match(name, pattern)) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace testing
