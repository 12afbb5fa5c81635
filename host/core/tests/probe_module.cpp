#include "probe_module.h"
