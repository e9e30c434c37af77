// Common header of the analysis-module base.
#pragma once

#include "framework/qxhost.h"
#include "framework/qxmem.h"
