// Speed of the ranking that pick_next runs with a reference orbit: N candidates against the
// reference over a span at 1-minute steps (1,000 candidates over 24 h: 1.44 million propagations),
// on one core. Also the bare propagator's rate.
//
//   ranking_bench [--candidates N] [--hours H] [--runs R]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "deployment.hpp"
#include "functions/candidate_ranking.hpp"
#include "platform/json_text.hpp"
#include "platform/sgp4.hpp"

namespace {

// 2024-205A (61894), a real sun-synchronous set, as the parent of the simulated objects.
constexpr const char* kParent1 = "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998";
constexpr const char* kParent2 = "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of this thread: on a machine shared with other work, the wall time also counts the
// time the core spent on others.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  int candidates = 1000;
  double hours = 24;
  int runs = 5;
  const char* const usage = "usage: ranking_bench [--candidates N] [--hours H] [--runs R]\n";
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
    if (i + 1 == argc) {
      std::fprintf(stderr, "%s needs a value\n%s", argv[i], usage);
      return 2;
    }
    if (std::strcmp(argv[i], "--candidates") == 0)
      candidates = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--hours") == 0)
      hours = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--runs") == 0)
      runs = std::atoi(argv[i + 1]);
    else {
      std::fputs(usage, stderr);
      return 2;
    }
  }

  tle::sim::DeploymentSettings settings;
  settings.parent_line1 = kParent1;
  settings.parent_line2 = kParent2;
  settings.objects = candidates;
  settings.first_norad_id = 80000;
  const tle::sim::Deployment d = tle::sim::deploy(settings);
  std::vector<tle::json::Value> objects;
  for (const auto& o : d.objects) {
    objects.emplace_back(
        tle::json::Object{{"NORAD_CAT_ID", o.norad_id}, {"TLE_LINE1", o.line1}, {"TLE_LINE2", o.line2}});
  }
  std::vector<tle::json::Value*> pointers;
  for (auto& o : objects) pointers.push_back(&o);
  const tle::orbit::ElementSet parent = tle::orbit::parse_element_set(kParent1, kParent2);
  const double centre = parent.epoch_unix + 2 * 86400.0;  // two days after the deployment

  std::printf("ranking %d candidates over %.1f h at 1-minute steps, %d runs\n", candidates, hours, runs);
  double best = 1e300, best_cpu = 1e300;
  std::size_t propagations = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    const tle::ReferenceOrbit reference(tle::ReferenceSettings{d.reference_line1, d.reference_line2, hours},
                                        centre);
    const tle::CandidateRanking ranking = tle::rank_candidates(reference, pointers);
    const double s = seconds_since(t0);
    const double cpu = cpu_seconds() - c0;
    best = std::min(best, s);
    best_cpu = std::min(best_cpu, cpu);
    propagations = reference.samples() * (pointers.size() + 1);
    if (r == 0) {
      const std::string& ours = d.objects[static_cast<std::size_t>(d.ours)].norad_id;
      std::size_t place = 0;
      while (ranking.order[place].norad_id != ours) ++place;
      std::printf("  our satellite (NORAD %s) ranked %zu of %zu, RMS %.2f km (first: %.2f km)\n",
                  ours.c_str(), place + 1, ranking.order.size(), ranking.order[place].comparison->rms_km,
                  ranking.order.front().comparison->rms_km);
    }
    std::printf("  run %d: %.3f s wall, %.3f s CPU\n", r + 1, s, cpu);
  }
  std::printf("best: %.3f s wall, %.3f s CPU for %zu propagations (%.0f ns CPU each)\n", best, best_cpu,
              propagations, best_cpu / static_cast<double>(propagations) * 1e9);

  // The propagator alone, positions and velocities.
  const tle::orbit::Sgp4 model(parent);
  tle::orbit::StateVector out;
  double sink = 0;
  const int n = 2000000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < n; ++k) {
    model.propagate(-1440.0 + 2880.0 * k / n, out);
    sink += out.r_km[0];
  }
  const double s = seconds_since(t0);
  std::printf("propagator: %d states (position and velocity) in %.3f s, %.0f ns each (checksum %.3f)\n", n, s,
              s / n * 1e9, sink);
  return 0;
}
