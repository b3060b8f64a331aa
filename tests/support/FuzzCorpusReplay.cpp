// Replays a fuzz target's corpus without libFuzzer: every file of the folder named by the first
// argument (and of its subfolders) goes once through LLVMFuzzerTestOneInput, on a heap buffer of
// exactly its size, so the sanitizer build catches a read past the end. The target aborts on a
// broken property; an empty or missing folder fails too, so a moved corpus is not taken for a
// passing one. Built with any compiler, one executable per fuzz target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::recursive_directory_iterator it(argv[1], error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    if (error || files.empty()) {
        std::fprintf(stderr, "no corpus at %s\n", argv[1]);
        return 1;
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "can't open %s\n", path.c_str());
            return 1;
        }
        const std::string contents{std::istreambuf_iterator<char>(in), {}};
        // An exact-size copy: a std::string would leave a terminating zero behind the data.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[contents.size() + !contents.size()]);
        std::copy(contents.begin(), contents.end(), exact.get());
        std::printf("%s (%zu bytes)\n", path.filename().c_str(), contents.size());
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(exact.get(), contents.size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
}
