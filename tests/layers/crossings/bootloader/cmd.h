#pragma once
#include "bootloader/console.h"
