#pragma once
#include "bootloader/hooks.h"
#include "communication/port.h"
