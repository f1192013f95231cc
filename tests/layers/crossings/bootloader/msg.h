#pragma once
#include "bootloader/link.h"
