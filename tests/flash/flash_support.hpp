#pragma once

// The shared test helpers the flash tests use (tests/support), with the
// streams they read records through.
#include <fstream>
#include <sstream>

#include "files.hpp"
#include "processes.hpp"
#include "wait.hpp"
