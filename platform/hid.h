#pragma once
// What hidapi needs from the platform before the first device is opened.
// Called once, under the same lock as hid_init.
//
// Threading: from whichever thread opens the first converter, once, under
// the HID backend's start-up lock.

namespace platform {

// The USB port opens each converter twice, one handle only read and one only
// written (see communication/hid_hidapi.cpp). Where hidapi would claim a
// device for the first handle alone (macOS), this makes opening shared.
void prepare_hidapi();

}  // namespace platform
