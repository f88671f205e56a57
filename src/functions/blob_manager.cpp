#include "functions/blob_manager.hpp"
