#include "testhost/testhost.h"
