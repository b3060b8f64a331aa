// The archive control: each operation is one ZipPacker or ZipUnpacker, which live for the call.
#include "files/ZipArchiver.h"

#include <thread>

#include "files/ZipPacker.h"
#include "files/ZipUnpacker.h"

namespace exam {

ZipArchiver::ZipArchiver() = default;
ZipArchiver::~ZipArchiver() = default;

void ZipArchiver::bind(Event event, ProgressHandler handler) {
    (event == PackProgress ? packProgress_ : unpackProgress_) = std::move(handler);
}

void ZipArchiver::setThreads(unsigned count) { threads_ = count; }

unsigned ZipArchiver::threads() const {
    if (threads_ > 0) return threads_;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

std::int32_t ZipArchiver::pack(const Text& source, const Text& destination) {
    return zip::ZipPacker(packProgress_, threads()).pack(source, destination);
}

std::int32_t ZipArchiver::unpack(const Text& archive, const Text& folder, ExistingFiles existing) {
    return zip::ZipUnpacker(unpackProgress_, threads(), existing).unpack(archive, folder);
}

}  // namespace exam
