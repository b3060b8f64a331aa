// The pictures of the system's windows (assets/), built into the program as byte arrays that the
// build generates from the files (cmake/EmbedAsset.cmake), so that every platform carries them
// the same way and decodes them with the other pictures.
#pragma once

#include <string_view>

namespace exam {

// The bytes of the asset file `name` ("login-panel.bmp"); empty for a name that is not one.
std::string_view assetBytes(std::string_view name);

}  // namespace exam
