// The Qt implementation's decoder of the formats the platform decodes (BMP, icon, cursor, GIF),
// through Qt's image readers with an explicit format; installed as the PlatformPictureDecoder.
#pragma once

#include <string_view>

#include "ui/Picture.h"

namespace exam {

Picture decodeWithQt(PictureFormat format, std::string_view bytes);

}  // namespace exam
