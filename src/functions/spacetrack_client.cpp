#include "functions/spacetrack_client.hpp"
