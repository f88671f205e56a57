#include "functions/mcs_api_client.hpp"
