// Simulated rideshare launches: how soon the campaign identifies our satellite when the candidates
// are tested in catalogue order, and when they are ranked against the operator's reference orbit.
//
// Each launch releases N objects from one real element set (tools/tle-sim/deployment), puts our
// satellite at a random place of the catalogue, and gives the operator a reference set for it with
// a realistic error. The campaign starts some days after the deployment, when the catalogue lists
// the objects; the ranking is the daemon's own (candidate_ranking) at that moment.
//
// Pass model: each candidate costs the confirmation wait (40 min) and then `passes_per_tle` (3)
// passes; passes over the ground network come at random (a Poisson process) with a mean interval
// of 95 minutes, about 15 usable LEO passes a day. Our satellite is identified when its test ends
// (finalize). The same draws of test durations serve both orders, slot by slot.
//
// To compare the model with matches seen in real deployments, it also reports the RMS of the
// true pair (our satellite against the reference) and of the nearest non-match (the closest other
// object of the same launch) at the time of ranking, over all launches.
//
//   deployment_bench [--launches L] [--objects N] [--start-days D] [--seed S]
//                    [--ref-km KM] [--ref-n REV_PER_DAY] [--sep-min M_S] [--sep-max M_S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deployment.hpp"
#include "functions/candidate_ranking.hpp"
#include "platform/json_text.hpp"

namespace {

// 2024-205A (61894): a real sun-synchronous set of a rideshare of 16 objects.
constexpr const char* kParent1 = "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998";
constexpr const char* kParent2 = "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796";

constexpr double kConfirmWaitMin = 40.0;
constexpr int kPassesPerCandidate = 3;
constexpr double kMeanPassIntervalMin = 95.0;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The q-quantile (0 to 1) with linear interpolation between the sorted values.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const std::size_t below = static_cast<std::size_t>(at);
  if (below + 1 >= v.size()) return v.back();
  return v[below] + (at - static_cast<double>(below)) * (v[below + 1] - v[below]);
}

}  // namespace

int main(int argc, char** argv) {
  int launches = 200;
  int objects = 60;
  // A week: the objects of the launch are then spread a thousand km and more from each other, as
  // when a catalogue lists them (see README, "Reference orbit").
  double start_days = 7.0;
  unsigned long long seed = 1;
  tle::sim::DeploymentSettings base;
  const char* const usage =
      "usage: deployment_bench [--launches L] [--objects N] [--start-days D] [--seed S]\n"
      "                        [--ref-km KM] [--ref-n REV_PER_DAY] [--sep-min M_S] [--sep-max M_S]\n";
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
    if (i + 1 == argc) {
      std::fprintf(stderr, "%s needs a value\n%s", argv[i], usage);
      return 2;
    }
    if (std::strcmp(argv[i], "--launches") == 0)
      launches = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--objects") == 0)
      objects = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--start-days") == 0)
      start_days = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seed") == 0)
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--ref-km") == 0)
      base.reference_position_error_km = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--ref-n") == 0)
      base.reference_mean_motion_error_rev_day = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--sep-min") == 0)
      base.separation_min_m_s = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--sep-max") == 0)
      base.separation_max_m_s = std::atof(argv[i + 1]);
    else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  const tle::orbit::ElementSet parent = tle::orbit::parse_element_set(kParent1, kParent2);
  std::mt19937_64 rng(seed);
  std::exponential_distribution<double> pass_gap(1.0 / kMeanPassIntervalMin);

  int first = 0, top3 = 0;
  std::vector<double> rank_ranked, rank_catalogue, days_ranked, days_catalogue;
  std::vector<double> true_rms, nearest_other_rms, median_other_rms;  // km, one of each per launch
  double ranking_seconds = 0;
  for (int launch = 0; launch < launches; ++launch) {
    tle::sim::DeploymentSettings settings = base;
    settings.parent_line1 = kParent1;
    settings.parent_line2 = kParent2;
    settings.objects = objects;
    settings.seed = rng();
    const tle::sim::Deployment d = tle::sim::deploy(settings);

    std::vector<tle::json::Value> catalogue;
    for (const auto& o : d.objects) {
      catalogue.emplace_back(
          tle::json::Object{{"NORAD_CAT_ID", o.norad_id}, {"TLE_LINE1", o.line1}, {"TLE_LINE2", o.line2}});
    }
    std::vector<tle::json::Value*> pointers;
    for (auto& o : catalogue) pointers.push_back(&o);
    const auto t0 = std::chrono::steady_clock::now();
    const tle::ReferenceOrbit reference(tle::ReferenceSettings{d.reference_line1, d.reference_line2, 24.0},
                                        parent.epoch_unix + start_days * 86400.0);
    const tle::CandidateRanking ranking = tle::rank_candidates(reference, pointers);
    ranking_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const std::string& ours = d.objects[static_cast<std::size_t>(d.ours)].norad_id;
    int ranked_place = 0;
    while (ranking.order[static_cast<std::size_t>(ranked_place)].norad_id != ours) ++ranked_place;
    const int catalogue_place = d.ours;
    first += ranked_place == 0;
    top3 += ranked_place < 3;
    rank_ranked.push_back(ranked_place + 1);
    rank_catalogue.push_back(catalogue_place + 1);

    std::vector<double> others;
    for (const tle::RankedCandidate& c : ranking.order) {
      if (!c.comparison) continue;
      if (c.norad_id == ours)
        true_rms.push_back(c.comparison->rms_km);
      else
        others.push_back(c.comparison->rms_km);
    }
    if (!others.empty()) {
      nearest_other_rms.push_back(*std::min_element(others.begin(), others.end()));
      median_other_rms.push_back(median(others));
    }

    // Test durations of the slots 1..N, shared by both orders.
    std::vector<double> slot_minutes;
    for (int k = 0; k < objects; ++k) {
      double t = kConfirmWaitMin;
      for (int p = 0; p < kPassesPerCandidate; ++p) t += pass_gap(rng);
      slot_minutes.push_back(t);
    }
    const auto time_to = [&](int place) {
      double t = 0;
      for (int k = 0; k <= place; ++k) t += slot_minutes[static_cast<std::size_t>(k)];
      return t / 1440.0;
    };
    days_ranked.push_back(time_to(ranked_place));
    days_catalogue.push_back(time_to(catalogue_place));
  }

  std::printf(
      "%d simulated launches of %d objects (seed %llu), campaign starting %.1f days after deployment\n",
      launches, objects, seed, start_days);
  std::printf(
      "separation %.2f-%.2f m/s in random directions; reference error %.1f km (1 sigma, along and across "
      "track) and %.1e rev/day (1 sigma) in mean motion\n",
      base.separation_min_m_s, base.separation_max_m_s, base.reference_position_error_km,
      base.reference_mean_motion_error_rev_day);
  std::printf(
      "pass model: %.0f min confirmation wait + %d passes per candidate, passes every %.0f min on average\n",
      kConfirmWaitMin, kPassesPerCandidate, kMeanPassIntervalMin);
  std::printf("ranked first: %d of %d (%.1f%%); in the first three: %.1f%%\n", first, launches,
              100.0 * first / launches, 100.0 * top3 / launches);
  std::printf("median rank of our satellite: catalogue order %.1f, ranked order %.1f\n",
              median(rank_catalogue), median(rank_ranked));
  const double mc = median(days_catalogue), mr = median(days_ranked);
  std::printf(
      "median time to identification: catalogue order %.2f days, ranked order %.2f days (ratio 1/%.1f)\n", mc,
      mr, mc / mr);
  if (!true_rms.empty()) {
    std::printf(
        "true-pair RMS (ours against the reference): median %.1f km, 90th percentile %.1f km, range "
        "%.2f-%.1f km\n",
        median(true_rms), quantile(true_rms, 0.9), quantile(true_rms, 0.0), quantile(true_rms, 1.0));
  }
  if (!nearest_other_rms.empty()) {
    std::printf(
        "nearest non-match RMS: median %.1f km, 10th percentile %.1f km; median of all non-matches %.0f km\n",
        median(nearest_other_rms), quantile(nearest_other_rms, 0.1), median(median_other_rms));
  }
  std::printf("ranking time per launch: %.1f ms\n", ranking_seconds / launches * 1e3);
  return 0;
}
