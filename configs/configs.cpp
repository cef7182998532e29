#include "configs/configs.h"
