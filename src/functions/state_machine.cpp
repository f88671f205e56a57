#include "functions/state_machine.hpp"
