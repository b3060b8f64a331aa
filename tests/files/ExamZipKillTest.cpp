// examzip pack killed with SIGKILL at moments spread over a whole pack of a large folder onto an
// existing archive: after every kill the destination is a whole archive, the old one byte for
// byte or one with the entries of a complete new pack, and the temporary file a kill leaves is
// gone after the next pack.
#include <chrono>
#include <thread>

#include "ArchiveTestSupport.h"

using namespace testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Kills = 20;

// About 34 MB, so that a pack takes a second or two.
void makeCorpus(const std::string& folder) {
    REQUIRE(writePackLoad(folder, 20261212, "text%1.txt", 10, "data%1.bin", 8));
}

// zipfile's account of every entry: name, CRC-32, sizes, method. Empty when zipfile reads no
// archive or finds a damaged entry.
std::vector<nlohmann::json> entriesOf(const std::string& archive) {
    nlohmann::json z = inspect(archive);
    if (!z.is_object() || !z.contains("testzip") || !z["testzip"].is_null()) return {};
    std::vector<nlohmann::json> all;
    for (const nlohmann::json& v : entries(z)) {
        all.push_back(nlohmann::json{v["name"], v["crc"], v["size"], v["compressedSize"], v["method"]});
    }
    return all;
}

}  // namespace

TEST_CASE("killed pack leaves a whole archive") {
    TemporaryFolder dir;
    const std::string src = dir.file("paper");
    makeCorpus(src);
    REQUIRE(writeFile(dir.file("old/answer.txt"), "the answer packed before"));
    const std::string out = dir.file("out");
    REQUIRE(makeFolders(out));
    const std::string archive = out + "/answer.zip";
    const std::string reference = dir.file("reference.zip");

    REQUIRE((outcome(run(examzip(), {"pack", dir.file("old"), archive}))) == outcomeOf(1));
    const std::string old = readFile(archive);
    const Clock::time_point begun = Clock::now();
    REQUIRE((outcome(run(examzip(), {"pack", src, reference}))) == outcomeOf(1));
    const long long packMs = std::max<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count(), 100);
    const std::vector<nlohmann::json> expected = entriesOf(reference);
    REQUIRE(expected.size() == 18u);

    int keptOld = 0, replaced = 0, temporaryLeft = 0;
    for (int kill = 0; kill < Kills; ++kill) {
        REQUIRE(writeFile(archive, old));
        exam::test::Child pack(examzip(), {"pack", src, archive});
        REQUIRE(pack.started());
        // From just after the start to a little past the end of a whole pack.
        std::this_thread::sleep_for(std::chrono::milliseconds(int(packMs * 1.2 * kill / (Kills - 1))));
        pack.kill();
        REQUIRE(pack.wait());

        const Strings left = temporaries(out);
        INFO(left.size() << " temporary files left");
        REQUIRE(left.size() <= 1u);  // earlier ones were removed
        temporaryLeft += left.size();
        const std::string now = readFile(archive);
        if (now == old) {
            ++keptOld;
            continue;
        }
        ++replaced;
        Run unzip = run("unzip", {"-t", "-q", archive});
        INFO("kill " << kill << ": " << unzip.out << unzip.err);
        REQUIRE(unzip.exitCode == 0);
        REQUIRE(entriesOf(archive) == expected);
    }
    MESSAGE("pack " << packMs << " ms; " << Kills << " kills: old archive kept " << keptOld
                    << ", new archive " << replaced << ", temporary left " << temporaryLeft);
    // The earliest kills come before any new archive can be in place.
    REQUIRE(keptOld > 0);

    REQUIRE((outcome(run(examzip(), {"pack", src, archive}))) == outcomeOf(1));
    REQUIRE(temporaries(out) == Strings());
    REQUIRE(entriesOf(archive) == expected);
}

