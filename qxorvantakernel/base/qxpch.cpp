#include "qxorvantakernel/base/qxpch.h"
