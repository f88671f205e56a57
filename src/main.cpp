#include "startup.hpp"

int main(int argc, char** argv) { return tle::run_main(argc, argv); }
