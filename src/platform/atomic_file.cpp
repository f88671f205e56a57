#include "platform/atomic_file.hpp"
