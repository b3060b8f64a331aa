#include "net/AddressFilter.h"

#include <optional>

#include "core/ConfigFile.h"

namespace exam {
namespace {

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An entry as it may appear inside a log line: printable ASCII kept, other bytes (a GBK
// character, a control byte) as \xNN, and a long one cut, so that the line stays readable.
std::string quoted(std::string_view entry) {
    constexpr std::size_t kShown = 40;
    std::string out = "\"";
    for (std::size_t i = 0; i < entry.size() && i < kShown; ++i) {
        const auto byte = static_cast<unsigned char>(entry[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    if (entry.size() > kShown) out += "...";
    return out + "\"";
}

std::string dotted(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// Takes a decimal number of at most `maxDigits` digits, without a leading zero, from the front
// of `text`. Nothing when the front is not such a number.
std::optional<unsigned> takeNumber(std::string_view& text, std::size_t maxDigits) {
    std::size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) ++digits;
    if (digits == 0 || digits > maxDigits || (digits > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + unsigned(text[i] - '0');
    text.remove_prefix(digits);
    return value;
}

struct Entry {
    std::uint32_t first = 0;
    std::uint32_t mask = 0;
    std::string error;  // empty when the entry was read
};

Entry readEntry(std::string_view entry) {
    Entry read;
    std::string_view rest = entry;
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (rest.empty() || rest.front() != '.') {
                read.error = quoted(entry) + " is not an IPv4 address a.b.c.d or a range a.b.c.d/n";
                return read;
            }
            rest.remove_prefix(1);
        }
        const auto value = takeNumber(rest, 3);
        if (!value || *value > 255) {
            read.error = quoted(entry) +
                         " is not an IPv4 address a.b.c.d or a range a.b.c.d/n (each part a "
                         "decimal 0-255 without leading zeros)";
            return read;
        }
        address = address << 8 | *value;
    }
    unsigned prefix = 32;
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
        const auto value = takeNumber(rest, 2);
        if (!value || *value > 32) {
            read.error = quoted(entry) + " has no prefix length 0-32 after \"/\"";
            return read;
        }
        prefix = *value;
    }
    if (!rest.empty()) {
        read.error = quoted(entry) + " is not an IPv4 address a.b.c.d or a range a.b.c.d/n";
        return read;
    }
    read.mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    if ((address & ~read.mask) != 0) {
        read.error = quoted(entry) + " sets bits after its prefix (the range would be " +
                     dotted(address & read.mask) + "/" + std::to_string(prefix) + ")";
        return read;
    }
    read.first = address;
    return read;
}

}  // namespace

AddressFilter AddressFilter::parse(std::string_view text) {
    AddressFilter filter;
    auto refuse = [&filter](std::string reason) {
        filter.kind_ = Kind::NoOne;
        filter.ranges_.clear();
        filter.reason_ = std::move(reason);
        return filter;
    };
    if (text.size() >= ConfigValueLimit) {
        return refuse("the list is " + std::to_string(text.size()) +
                      " bytes long, as long as the configuration reader keeps, so its end may "
                      "have been cut");
    }
    std::size_t blanks = 0;
    while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
    if (blanks == text.size()) return filter;

    filter.kind_ = Kind::Listed;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isSeparator(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        if (end == at) break;
        const Entry entry = readEntry(text.substr(at, end - at));
        if (!entry.error.empty()) return refuse(entry.error);
        filter.ranges_.push_back({entry.first, entry.mask});
        at = end;
    }
    if (filter.ranges_.empty()) return refuse("the list holds separators but no address");
    return filter;
}

bool AddressFilter::allows(std::uint32_t address) const {
    switch (kind_) {
    case Kind::Everyone: return true;
    case Kind::NoOne: return false;
    case Kind::Listed: break;
    }
    for (const Range& range : ranges_) {
        if ((address & range.mask) == range.first) return true;
    }
    return false;
}

std::string AddressFilter::describe() const {
    if (kind_ == Kind::Everyone) return "everyone";
    if (kind_ == Kind::NoOne) return "no one";
    std::string out;
    for (const Range& range : ranges_) {
        if (!out.empty()) out += ", ";
        out += dotted(range.first);
        if (range.mask != ~std::uint32_t{0}) {
            int prefix = 0;
            for (std::uint32_t m = range.mask; m != 0; m <<= 1) ++prefix;
            out += "/" + std::to_string(prefix);
        }
    }
    return out;
}

}  // namespace exam
