#include "functions/logging_setup.hpp"
