#include "TestSupport.h"

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "TestMain.h"
#include "core/EventLoop.h"

namespace exam::test {
namespace {

std::map<std::string, ChildMain>& children() {
    static std::map<std::string, ChildMain> registered;
    return registered;
}

std::string& program() {
    static std::string path;
    return path;
}

}  // namespace

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (!text.empty()) text += ' ';
        text += digits[u >> 4];
        text += digits[u & 0xF];
    }
    return text;
}

std::string fromHex(std::string_view hex) {
    auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    int high = -1;
    for (const char c : hex) {
        const int v = value(c);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            bytes += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    return bytes;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return eventLoop().runUntil(done, limit);
}

void spin(std::chrono::milliseconds time) { eventLoop().runUntil([] { return false; }, time); }

TemporaryFolder::TemporaryFolder() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (;;) {
        const auto candidate = std::filesystem::temp_directory_path() /
                               ("exam-test-" + std::to_string(random() % 1000000000000ULL));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

std::string TemporaryFolder::text() const { return utf8(path_); }

std::string TemporaryFolder::file(const std::string& name) const { return utf8(path_ / pathOf(name)); }

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

bool writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code error;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string programPath() { return program(); }

bool registerChild(const char* option, ChildMain main) {
    children()[option] = main;
    return true;
}

namespace detail {

void setProgramPath(const std::string& path) { program() = path; }

ChildMain childFor(int argc, char** argv) {
    if (argc < 2) return nullptr;
    const auto found = children().find(argv[1]);
    return found == children().end() ? nullptr : found->second;
}

int runOnLoop(EventLoop& loop, int argc, char** argv) {
    installEventLoop(&loop);
    int status = 0;
    if (const ChildMain child = childFor(argc, argv)) {
        status = child(argc, argv);
    } else {
        doctest::Context context(argc, argv);
        status = context.run();
    }
    installEventLoop(nullptr);
    return status;
}

}  // namespace detail
}  // namespace exam::test
