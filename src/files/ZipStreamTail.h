// ZipStreamTail: tells whether a ZIP archive that arrives as a stream, with no length and no end
// marker, has arrived whole. It keeps only the last bytes of the stream (as many as an end record
// with the longest comment needs), so following a stream of any size costs a small, fixed amount
// of memory and no reading of the file the stream is written to.
//
// The archive is whole when the bytes so far end in an end-of-central-directory record (after
// its comment) whose central directory ends exactly where the record begins, as in an archive
// that starts at the first byte of the stream: then its end record and central directory
// account for every byte received. An archive stored inside another one never passes, since
// its offsets count from its own start. Archives of the ZIP64 layout are not recognised.
//
// A plain value; any thread, one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace exam {

class ZipStreamTail {
public:
    struct End {
        std::uint32_t entries = 0;
        std::uint64_t directoryOffset = 0;
        std::uint64_t directorySize = 0;
    };

    // Starts over: nothing received.
    void reset();
    // Takes the next bytes of the stream.
    void append(std::string_view bytes);
    // The end record that closes the stream so far, when the archive is whole.
    std::optional<End> end() const;
    std::uint64_t received() const { return received_; }

private:
    static constexpr std::size_t kEndRecord = 22;
    static constexpr std::size_t kKeep = kEndRecord + 0xFFFF;

    std::string tail_;
    std::uint64_t received_ = 0;
};

}  // namespace exam
