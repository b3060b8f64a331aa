// The system's own picture decoders (JPEG, PNG, PCX) without any window: what they recognise,
// what they decode, and the truncated and corrupt data that gives no picture. The formats the
// platform decodes, and the picture boxes, are PictureTest's (Qt).
#include "PictureSamples.h"
#include "TestSupport.h"
#include "ui/Picture.h"

using namespace exam;
using namespace pictures;
using exam::test::eachRow;

namespace {

std::vector<FormatRow> ownFormats() {
    std::vector<FormatRow> rows;
    for (const FormatRow& row : everyFormat()) {
        if (!byThePlatform(row.format)) rows.push_back(row);
    }
    return rows;
}

std::vector<BrokenRow> ownOnly(const std::vector<BrokenRow>& all) {
    std::vector<BrokenRow> rows;
    for (const BrokenRow& row : all) {
        if (!byThePlatform(row.format)) rows.push_back(row);
    }
    return rows;
}

}  // namespace

TEST_CASE("the samples were made") {
    INFO("ImageMagick could not make the sample pictures");
    REQUIRE(samples().ok());
}

TEST_CASE("decodes every format of its own") {
    eachRow(ownFormats(), [](const FormatRow& row) {
        const std::string data = samples().bytes(row.file);
        REQUIRE(!data.empty());
        REQUIRE(recognisePicture(data) == row.format);
        const Picture picture = decodePicture(data);
        REQUIRE(int(picture.frames.size()) == row.frames);
        const PictureFrame& frame = picture.frames.front();
        REQUIRE(frame.width == 24);
        REQUIRE(frame.height == 16);
        INFO(std::hex << frame.pixel(3, 8) << " " << frame.pixel(20, 8));
        REQUIRE(near(frame.pixel(3, 8), row.left));
        REQUIRE(near(frame.pixel(20, 8), row.right));
        REQUIRE(frame.pixels.size() == std::size_t(24 * 16));
    });
}

TEST_CASE("data that is no picture of its own gives none") {
    eachRow(ownOnly(noPictures()), [](const BrokenRow& row) {
        REQUIRE(recognisePicture(row.data) == row.format);
        REQUIRE(decodePicture(row.data).empty());
    });
}

TEST_CASE("cut JPEG scans give no picture") {
    eachRow(cutJpegScans(), [](const BrokenRow& row) {
        REQUIRE(recognisePicture(row.data) == PictureFormat::Jpeg);
        REQUIRE(decodePicture(row.data).empty());
    });
}

// Without a platform decoder installed (as here), the platform's formats show nothing at all.
TEST_CASE("the platform's formats need the platform") {
    for (const FormatRow& row : everyFormat()) {
        if (!byThePlatform(row.format)) continue;
        INFO(row.name);
        const std::string data = samples().bytes(row.file);
        REQUIRE(recognisePicture(data) == row.format);
        REQUIRE(decodePicture(data).empty());
    }
}
