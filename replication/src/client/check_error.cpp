#include "client/check_error.h"
