#pragma once
// Child windows: the program's own executable started with a mode word.
#include "util/process.h"
