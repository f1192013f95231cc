#pragma once
#include "bootloader/msg.h"
#include "bootloader/drivers.h"
