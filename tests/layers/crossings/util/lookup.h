#pragma once
#include "util/clock.h"
#include "bootloader/msg.h"
