#pragma once
#include "util/trace.h"
#include "image/files.h"
