// examzip: packs and unpacks with the exam client's archive component, for operators, tests and
// benchmarks. Arguments are UTF-8 paths (on Windows, taken from the UTF-16 command line); they
// become GBK texts as everywhere inside the system.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cinttypes>
#include <string>
#include <vector>

#include "core/Console.h"
#include "core/Text.h"
#include "core/Version.h"
#include "files/ZipArchiver.h"
#include "files/ZipListing.h"

namespace {

const char* const Usage =
    "usage: examzip pack SOURCE DESTINATION\n"
    "       examzip unpack ARCHIVE FOLDER\n"
    "       examzip list ARCHIVE\n"
    "       examzip --threads N pack|unpack ...\n"
    "       examzip --help | --version\n"
    "\n"
    "pack    writes SOURCE (a folder, or one file) into the ZIP archive DESTINATION, which it\n"
    "        replaces. Entries are named relative to the folder; files of a folder come before\n"
    "        its subfolders. Fails while another handle of this process holds DESTINATION open,\n"
    "        or when a file to pack is open for writing elsewhere or changes size.\n"
    "        The archive is written to .NAME.XXXXXXXX.part beside DESTINATION, synced to the\n"
    "        disk and renamed over it: stopped at any moment, DESTINATION is the old archive or\n"
    "        the new one, whole. The next pack removes what a killed pack left.\n"
    "unpack  lays out ARCHIVE in FOLDER, creating FOLDER and missing subfolders. Files of the\n"
    "        same name are replaced, others stay. Names that reach outside FOLDER and entries\n"
    "        whose data do not match their CRC-32 end the unpack with a failure.\n"
    "list    shows the entries of ARCHIVE: size, packed size, method, date and time, CRC-32\n"
    "        and name. The system's archives name their entries in GBK; they are shown in\n"
    "        UTF-8 (names marked as UTF-8 by other tools too). Exit status 0, or 1 when\n"
    "        ARCHIVE cannot be read as a ZIP archive.\n"
    "\n"
    "--threads N  work on at most N threads (default: one per core). The archive packed is\n"
    "             the same for every N.\n"
    "\n"
    "For pack and unpack, the last line printed is the component's result: 1 done, 0 failed, -1 a path is empty or\n"
    "the source or archive does not exist. The exit status is 0 only for 1.\n";

int list(const std::string& path) {
    const auto entries = exam::listZipArchive(exam::Text::fromUtf8(path));
    if (!entries) {
        std::fprintf(stderr, "examzip: %s cannot be read as a ZIP archive\n", path.c_str());
        return 1;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%12s %12s %-7s %-19s %-8s %s\n", "Size", "Packed", "Method",
                  "Date", "CRC-32", "Name");
    std::string out = line;
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    for (const exam::ZipListedEntry& e : *entries) {
        const char* method = e.method == 0 ? "Stored" : e.method == 8 ? "Deflate" : "Other";
        std::snprintf(line, sizeof line,
                      "%12" PRIu64 " %12" PRIu64 " %-7s %04d-%02d-%02d %02d:%02d:%02d %08" PRIx32
                      " ",
                      e.size, e.packedSize, method, e.year, e.month, e.day, e.hour, e.minute,
                      e.second, e.crc);
        out += line;
        out += e.name.toUtf8();
        out += '\n';
        size += e.size;
        packed += e.packedSize;
    }
    std::snprintf(line, sizeof line, "%12" PRIu64 " %12" PRIu64 " %zu entries\n", size, packed,
                  entries->size());
    out += line;
    // The names are UTF-8 whatever the platform (on a Windows console, characters).
    exam::writeStandardOutput(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = exam::commandLineArguments(argc, argv);
    unsigned threads = 0;
    if (args.size() >= 3 && args[1] == "--threads") {
        char* end = nullptr;
        const long n = std::strtol(args[2].c_str(), &end, 10);
        if (args[2].empty() || *end != '\0' || n < 1 || n > 256) {
            std::fprintf(stderr, "examzip: --threads takes a number from 1 to 256, not \"%s\"\n",
                         args[2].c_str());
            return 2;
        }
        threads = static_cast<unsigned>(n);
        args.erase(args.begin() + 1, args.begin() + 3);
    }
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (args.size() == 2 && args[1] == "--version") {
        std::printf("examzip %s\n", exam::kVersion);
        return 0;
    }
    if (args.size() == 3 && args[1] == "list") return list(args[2]);
    if (args.size() != 4 || (args[1] != "pack" && args[1] != "unpack")) {
        std::fputs(Usage, stderr);
        return 2;
    }
    exam::ZipArchiver archiver;
    archiver.setThreads(threads);
    const exam::Text first = exam::Text::fromUtf8(args[2]);
    const exam::Text second = exam::Text::fromUtf8(args[3]);
    const std::int32_t result = args[1] == "pack" ? archiver.pack(first, second)
                                                  : archiver.unpack(first, second);
    std::printf("%d\n", static_cast<int>(result));
    return result == 1 ? 0 : 1;
}
