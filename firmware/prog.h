#pragma once
// The one firmware image built into the program, with the model, revision and
// version it declares. Fixed when the program is built; nothing changes it and
// no image file is read at run time.
//
// Threading: constants, read from any thread.

#include "image/image.h"

namespace prog {

extern const int hw;              // model number, 7000 + the hardware id byte
extern const int rev;             // hardware revision
extern const int ver;             // firmware version
extern const char* const gitrev;  // short revision id of the firmware sources

// The firmware from 0x600 upward, including any rows above the application area.
const image::ImageDict& prog();

}  // namespace prog
