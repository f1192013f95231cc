#pragma once
#include "protocol/converter.h"
  #  include "bootloader/link.h"
