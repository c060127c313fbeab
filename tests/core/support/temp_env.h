#pragma once
// The shared test support under the names these tests (and others that
// include this header) have always used.
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_until.h"
