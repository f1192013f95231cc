#pragma once
#include "platform/files.h"
#include "tools/dev/pass.h"
