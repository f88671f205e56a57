// Cost of the verdict that the daemon may compute after every finalization: a simulated launch of
// N objects a day after its release (its catalogue), A of them answered in P passes of 10 minutes
// each, every answering pass compared with every other object at 10-second steps. One core.
//
//   verdict_bench [--objects N] [--answered A] [--passes P] [--runs R]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "deployment.hpp"
#include "functions/verdict.hpp"

namespace {

// 2024-205A (61894), a real sun-synchronous set, as the parent of the simulated objects.
constexpr const char* kParent1 = "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998";
constexpr const char* kParent2 = "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796";

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  int objects = 60, answered = 60, passes = 3, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--objects") == 0)
      objects = value;
    else if (std::strcmp(argv[i], "--answered") == 0)
      answered = value;
    else if (std::strcmp(argv[i], "--passes") == 0)
      passes = value;
    else if (std::strcmp(argv[i], "--runs") == 0)
      runs = value;
  }
  if (answered > objects) answered = objects;
  tle::sim::DeploymentSettings settings;
  settings.parent_line1 = kParent1;
  settings.parent_line2 = kParent2;
  settings.objects = objects;
  const tle::sim::Deployment launch = tle::sim::deploy(settings);
  const double release = tle::orbit::parse_element_set(kParent1, kParent2).epoch_unix;

  tle::VerdictInput input;
  for (const auto& o : launch.objects) input.catalogue.push_back({o.norad_id, o.line1, o.line2});
  for (int k = 0; k < answered; ++k) {
    const auto& o = launch.objects[static_cast<std::size_t>(k)];
    tle::CandidateEvidence c{o.norad_id, o.line1, o.line2, true, {}, true};
    for (int p = 0; p < passes; ++p) {
      const double aos = release + 86400.0 + p * 5800.0;
      c.passes.push_back({"p" + std::to_string(p), "gs", aos, aos + 600.0, 40, 3, false});
    }
    input.tested.push_back(c);
  }
  const long long samples = 61;  // 600 s at 10-second steps, both ends
  std::printf("%d objects, %d answered in %d passes of 600 s: %lld propagations per run\n", objects, answered,
              passes, static_cast<long long>(answered) * passes * samples * objects);
  double best = 1e9, total = 0;
  std::size_t near = 0;
  for (int r = 0; r < runs; ++r) {
    const double t0 = cpu_seconds();
    const tle::Verdict v = tle::compute_verdict(input);
    const double t = cpu_seconds() - t0;
    best = std::min(best, t);
    total += t;
    near = 0;
    for (const auto& a : v.answered) near += a.near.size();
  }
  std::printf("verdict: %.4f s CPU best, %.4f s mean of %d runs; %zu near pairs under 100 km\n", best,
              total / runs, runs, near);
  return 0;
}
