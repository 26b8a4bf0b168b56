#include "shell/context.h"
