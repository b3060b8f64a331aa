// Bounded fuzzing of the readers of outside bytes in the client core: message splitting and the
// configuration file. Any bytes must give a defined result, without a crash and without reading
// past the input (inputs sit in exact-size heap blocks, so the sanitizer build catches overreads).
#include "FuzzInput.h"
#include "TestSupport.h"
#include "core/ConfigFile.h"
#include "core/MessageText.h"

using exam::FieldList;
using exam::Text;
using exam::fuzz::ExactBytes;
using exam::fuzz::Random;
using namespace exam::test;

namespace {

// Bytes that make separators, double-byte characters with trail bytes "f" and "g", and high
// bytes at the end likely. No zero byte: a received message is cut there before splitting.
constexpr std::string_view MessagePieces[] = {
    "fg", "f", "g", "F", "a", "1", "\xC4\x66", "\x81\x67", "\xC4\xEA", "\x80", "\xFF", "fgfg", ","};

std::string nonZero(std::string s) {
    for (char& c : s)
        if (c == '\0') c = 'z';
    return s;
}

std::string joined(const FieldList& fields, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += separator;
        out += fields[i].view();
    }
    return out;
}

constexpr std::string_view ConfigPieces[] = {
    "[Server]", "[ server ]", "[Other]",      "[",       "]", "IP", "ip", "=",        " ",
    "\t",       "\r\n",       "\n",           "\r",      ";", "\"", "'",  "10.0.0.1", "\xBF\xBC",
    "\x81",     "\x1A",       "\xEF\xBB\xBF", "\xFF\xFE"};

}  // namespace

TEST_CASE("splitFields on any bytes") {
    Random random(exam::fuzz::seed());
    for (int round = 0; round < exam::fuzz::rounds(100000); ++round) {
        const std::string text =
            nonZero(random.chance(20) ? random.bytes(40) : random.pieces(MessagePieces, 24));
        const std::string separator =
            random.chance(80) ? std::string("fg") : nonZero(random.pieces(MessagePieces, 2));
        const ExactBytes input(text);
        const ExactBytes sep(separator);
        const std::string label = hex(text) + " / " + hex(separator) + " seed " +
                                  std::to_string(exam::fuzz::seed());

        const FieldList all = exam::splitFields(input.view(), sep.view());
        if (text.empty()) {
            INFO(label);
            REQUIRE(all.empty());
            continue;
        }
        if (separator.empty()) {
            INFO(label);
            REQUIRE((all.size() == 1 && all[0].view() == text));
            continue;
        }
        // The fields and their separators rebuild the text; only a trailing separator is lost.
        const std::string rebuilt = joined(all, separator);
        INFO(label);
        REQUIRE(text.starts_with(rebuilt));
        const std::string_view rest = std::string_view(text).substr(rebuilt.size());
        INFO(label);
        REQUIRE((rest.empty() || rest == separator));
        INFO(label);
        REQUIRE(!all.empty());
        // A field holds no separator where a character starts.
        for (const Text& field : all) {
            if (field.empty()) continue;
            const FieldList again = exam::splitFields(field.view(), separator);
            INFO(label);
            REQUIRE((again.size() == 1 && again[0] == field));
        }
        // A limit keeps the first fields and drops the rest.
        const int limit = random.below(6) - 1;
        const FieldList limited = exam::splitFields(input.view(), sep.view(), limit);
        const std::size_t keep = std::min(all.size(), static_cast<std::size_t>(std::max(limit, 0)));
        INFO(label);
        REQUIRE(limited == FieldList(all.begin(), all.begin() + static_cast<long>(keep)));
    }
}

TEST_CASE("config contents on any bytes") {
    Random random(exam::fuzz::seed());
    int tried = 0;
    int found = 0;
    for (int round = 0; round < exam::fuzz::rounds(20000); ++round) {
        std::string contents = random.pieces(ConfigPieces, 30);
        // Often a section and an assignment, so that most rounds reach the value rules.
        if (random.chance(60)) contents = "[Server]\r\n" + contents;
        if (random.chance(60)) contents += "\nIP=" + random.pieces(ConfigPieces, 8);
        if (random.chance(5))
            contents.insert(
                static_cast<std::size_t>(random.below(static_cast<int>(contents.size()) + 1)), 1,
                '\0');
        ++tried;
        const ExactBytes input(contents);
        const ExactBytes section(random.chance(80) ? "Server" : random.pieces(ConfigPieces, 2));
        const ExactBytes key(random.chance(80) ? "IP" : random.pieces(ConfigPieces, 2));
        const std::optional<Text> value =
            exam::findConfigValue(input.view(), section.view(), key.view());
        if (!value) continue;
        ++found;
        const std::string label = hex(contents);
        INFO(label);
        REQUIRE(value->size() <= exam::ConfigValueLimit);
        INFO(label);
        REQUIRE(value->view().find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        // Without a byte-order mark the value is a piece of the file as it stands.
        if (!contents.starts_with("\xEF\xBB\xBF") && !contents.starts_with("\xFF\xFE")) {
            INFO(label);
            REQUIRE(contents.find(value->view()) != std::string::npos);
        }
    }
    INFO("only " << found << " of " << tried << " rounds reached a value");
    REQUIRE(found > tried / 10);
}

// Through real files: what the file holds decides, and the default stands in for the rest. On
// Windows the reader is Windows' own profile reader, which the model imitates; Wine's differs
// from Windows' in corners (a key line without "="), so there the case waits for a real Windows.
TEST_CASE("config files on any bytes" * doctest::skip(runningUnderWine())) {
    TemporaryFolder folder;
    setVariable(exam::ConfigFolderVariable, utf8(folder.path()));
    Random random(exam::fuzz::seed() + 1);
    for (int round = 0; round < exam::fuzz::rounds(300); ++round) {
        std::string contents = random.pieces(ConfigPieces, 40);
        if (random.chance(10))
            contents += std::string(static_cast<std::size_t>(random.below(20000)), 'x');
        REQUIRE(writeFile(folder.path() / "config.ini", contents));
        const Text value = exam::readConfigValue(Text("config.ini"), Text("Server"), Text("IP"),
                                                 Text("127.0.0.1"));
        const std::optional<Text> expected = exam::findConfigValue(contents, "Server", "IP");
        REQUIRE(value == (expected.value_or(Text("127.0.0.1"))));
    }
    unsetVariable(exam::ConfigFolderVariable);
}
