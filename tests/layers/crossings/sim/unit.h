#pragma once
#include "communication/hid_access.h"
#include "bootloader/drivers.h"
