#pragma once
#include "bootloader/cmd.h"
