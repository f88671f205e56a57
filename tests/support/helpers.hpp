// Small helpers shared by the tests: text search, a closed loopback port, and numbers written for
// an oracle's command line.
#pragma once

#include <string>
#include <vector>

namespace tle::testing {

// Whether `part` occurs in `text`.
bool contains(const std::string& text, const std::string& part);

// A port on 127.0.0.1 where nothing listens a moment later (bound, read and closed again).
int closed_port();

// The seed of a test's random draws: TLE_TEST_SEED when set, else `fixed`. Printed on standard
// output ("random seed N"), so that a run can be repeated and a failure names its draws.
unsigned test_seed(unsigned fixed);

// `value` with 17 significant digits: enough to read back as the same double.
std::string exact_number(double value);
// The values as "a,b,c", each as exact_number writes it: the list an oracle script takes.
std::string comma_list(const std::vector<double>& values);

}  // namespace tle::testing
