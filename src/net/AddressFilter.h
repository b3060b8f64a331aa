// AddressFilter: which IPv4 peers a listener lets in. One of three values: everyone (the
// default), the addresses of a list of single addresses and ranges, or no one, the last with the
// reason why, for a list that could not be read: a mistyped list must close a port, not open it.
//
// A small value, copyable on purpose; no platform calls. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace exam {

class AddressFilter {
public:
    enum class Kind { Everyone, Listed, NoOne };

    // Everyone.
    AddressFilter() = default;

    // Reads an allow list such as "192.168.1.5, 10.0.8.0/24".
    // - Entries are separated by commas, blanks (space, tab) or any run of them; blanks and
    //   separators around the list are ignored.
    // - An entry is "a.b.c.d" (one address) or "a.b.c.d/n" (the 2^(32-n) addresses that share
    //   its first n bits). a, b, c, d are decimal numbers 0-255 and n is 0-32, written with
    //   digits only and without leading zeros ("0" itself is fine): "010" reads as 8 to some
    //   tools and as 10 to others.
    // - A range must name its first address: "10.0.8.5/24" is refused, since it cannot tell
    //   whether one host or the whole network was meant.
    // - An empty or all-blank text: Everyone.
    // - Anything else in any entry (host names, IPv6, "*", "192.168.1", a number out of range,
    //   trailing characters), a text of separators only, or a text of ConfigValueLimit bytes or
    //   more (the configuration reader cuts values there, so the last entry may have lost its
    //   end): NoOne, with the reason naming the first bad entry.
    static AddressFilter parse(std::string_view text);

    Kind kind() const { return kind_; }
    // Returns true iff a peer at `address` (IPv4, host byte order) may connect.
    bool allows(std::uint32_t address) const;
    // Why no one is allowed, as one line of plain ASCII; empty unless kind() is NoOne.
    const std::string& reason() const { return reason_; }
    // The list as read, one entry per range in the order given, separated by ", ": single
    // addresses without a prefix ("192.168.1.5, 10.0.8.0/24"). "everyone" and "no one" for the
    // other kinds.
    std::string describe() const;

private:
    struct Range {
        std::uint32_t first;  // host byte order, bits after the prefix clear
        std::uint32_t mask;
    };

    Kind kind_ = Kind::Everyone;
    std::vector<Range> ranges_;
    std::string reason_;
};

}  // namespace exam
