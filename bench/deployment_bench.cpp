// Simulated rideshare launches: how soon the campaign identifies our satellite when the candidates
// are tested in catalogue order, when they are ranked against the operator's reference element
// set, and when they are ranked against GPS fixes of our satellite.
//
// Each launch releases N objects from one real element set (tools/tle-sim/deployment) under a
// named launch model (`--model`: honest, the default; honest-drag0; original), puts our satellite
// at a random place of the catalogue, and gives the operator a reference set for it with the
// model's error. The campaign starts some days after the deployment (the model's range, drawn per
// launch), when the catalogue lists the objects; the ranking is the daemon's own
// (candidate_ranking) at that moment.
//
// GPS fixes: three fixes of our satellite within an hour (the first at a time drawn from 1 to 3
// days after the release, the others within the hour after it), each position off by 50 m per
// axis (1 sigma), compared with the candidates' sets as the daemon does (reference_fixes). The
// fixes come from the objects' own orbits, the catalogue holds the sets published for them, with
// the launch model's catalogue error (none in the original model; --catalogue-scale 0 leaves it
// out).
//
// Pass model: each candidate costs the confirmation wait (40 min) and then `passes_per_tle` (3)
// passes; passes over the ground network come at random (a Poisson process) with a mean interval
// of 95 minutes, about 15 usable LEO passes a day. Our satellite is identified when its test ends
// (finalize). The same draws of test durations serve every order, slot by slot.
//
// Each ranking is also read in the other orders: the element set's comparisons by the shaped and
// the drift distances, the fixes' by the drift distance against fixes and by the bound (the fixes'
// likelihood under the model's own catalogue error, which only the simulation knows).
//
// To compare the model with matches seen in real deployments, it also reports the RMS of the
// true pair (our satellite against the reference) and of the nearest non-match (the closest other
// object of the same launch) at the time of ranking, over all launches.
//
//   deployment_bench [--launches L] [--objects N] [--model NAME] [--start-days D] [--seed S]
//                    [--ref-km KM] [--ref-n REV_PER_DAY] [--sep-min M_S] [--sep-max M_S]
//                    [--catalogue-scale K]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "deployment.hpp"
#include "functions/candidate_ranking.hpp"
#include "functions/reference_fixes.hpp"
#include "platform/earth_frame.hpp"
#include "platform/json_text.hpp"
#include "platform/sgp4.hpp"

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

std::string fmt_range(double lo, double hi) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3e-%.3e", lo, hi);
  return text;
}

// The bound for GPS fixes: the log-likelihood score (smaller is likelier) of the fixes if
// `candidate`'s published set were ours, under the launch model's own catalogue error (known here,
// as no ranking of the daemon can know it: its sizes and the time the sets are best) and the
// fixes' noise. The fixes' differences from the candidate, in its radial, along-track and
// cross-track directions, are linear in the set's error: an along-track offset where the set is
// best, a drift per day from then, the eccentricity vector (radial a cos u / a sin u with twice
// that along the track, u the argument of latitude), inclination and node (across, a sin u and
// a cos u); each column one sigma. Ranking by this likelihood is the best any ranking can do with
// these fixes and these sets (ours is exchangeable with every other object but for the fixes).
double fix_likelihood_score(const tle::orbit::Sgp4& candidate, const std::vector<tle::GpsFix>& fixes,
                            const tle::sim::DeploymentSettings& model, double fix_noise_km) {
  const std::size_t m = fixes.size() * 3;
  std::vector<double> d(m);
  std::vector<std::vector<double>> columns(6, std::vector<double>(m, 0.0));
  for (std::size_t k = 0; k < fixes.size(); ++k) {
    const double t = fixes[k].unix_utc;
    const tle::orbit::StateVector x = candidate.at(candidate.minutes_since_epoch(t));
    const tle::orbit::Vec3 f = tle::orbit::ecef_to_teme(fixes[k].ecef_km, t);
    const auto& r = x.r_km;
    const auto& v = x.v_km_s;
    const std::array<double, 3> h{r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2],
                                  r[0] * v[1] - r[1] * v[0]};
    const double rn = std::hypot(r[0], r[1], r[2]), hn = std::hypot(h[0], h[1], h[2]);
    const std::array<double, 3> R{r[0] / rn, r[1] / rn, r[2] / rn}, N{h[0] / hn, h[1] / hn, h[2] / hn};
    const std::array<double, 3> T{N[1] * R[2] - N[2] * R[1], N[2] * R[0] - N[0] * R[2],
                                  N[0] * R[1] - N[1] * R[0]};
    const std::array<double, 3> diff{f[0] - r[0], f[1] - r[1], f[2] - r[2]};
    const auto dot = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
      return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    d[3 * k] = dot(diff, R);
    d[3 * k + 1] = dot(diff, T);
    d[3 * k + 2] = dot(diff, N);
    // The argument of latitude: from the ascending node (z x h) to the position.
    std::array<double, 3> node{-N[1], N[0], 0.0};
    const double nn = std::hypot(node[0], node[1]);
    for (double& c : node) c /= nn;
    const std::array<double, 3> ahead{N[1] * node[2] - N[2] * node[1], N[2] * node[0] - N[0] * node[2],
                                      N[0] * node[1] - N[1] * node[0]};
    const double u = std::atan2(dot(R, ahead), dot(R, node));
    const double days_from_best = (t - model.catalogue_best_unix) / 86400.0;
    const double rad = model.catalogue_radial_km, cross = model.catalogue_cross_km;
    columns[0][3 * k + 1] = model.catalogue_along_km;
    columns[1][3 * k + 1] = model.catalogue_drift_km_day * days_from_best;
    columns[2][3 * k] = -rad * std::cos(u);
    columns[2][3 * k + 1] = 2 * rad * std::sin(u);
    columns[3][3 * k] = -rad * std::sin(u);
    columns[3][3 * k + 1] = -2 * rad * std::cos(u);
    columns[4][3 * k + 2] = cross * std::sin(u);
    columns[5][3 * k + 2] = cross * std::cos(u);
  }
  // C = J J^T + noise^2 I; score = d^T C^-1 d + log det C (Cholesky).
  std::vector<double> c(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      double sum = i == j ? fix_noise_km * fix_noise_km : 0.0;
      for (const auto& col : columns) sum += col[i] * col[j];
      c[i * m + j] = sum;
    }
  }
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t k = 0; k < j; ++k) c[j * m + j] -= c[j * m + k] * c[j * m + k];
    c[j * m + j] = std::sqrt(c[j * m + j]);
    for (std::size_t i = j + 1; i < m; ++i) {
      for (std::size_t k = 0; k < j; ++k) c[i * m + j] -= c[i * m + k] * c[j * m + k];
      c[i * m + j] /= c[j * m + j];
    }
  }
  double score = 0;
  std::vector<double> y(m);
  for (std::size_t i = 0; i < m; ++i) {
    double sum = d[i];
    for (std::size_t k = 0; k < i; ++k) sum -= c[i * m + k] * y[k];
    y[i] = sum / c[i * m + i];
    score += y[i] * y[i] + 2 * std::log(c[i * m + i]);
  }
  return score;
}

// Where ours stands in a ranking (0: first).
int place_of(const tle::CandidateRanking& ranking, const std::string& ours) {
  int place = 0;
  while (ranking.order[static_cast<std::size_t>(place)].norad_id != ours) ++place;
  return place;
}

struct Tally {
  int first = 0, top3 = 0;
  std::vector<double> places, days;
  void add(int place, double days_to) {
    first += place == 0;
    top3 += place < 3;
    places.push_back(place + 1);
    days.push_back(days_to);
  }
};

// One ordering's line, as deployment_table.sh reads it; `catalogue_days` is the median time to
// identification in catalogue order.
void print_ordering(const char* name, const Tally& tally, int launches, double catalogue_days) {
  const double days = median(tally.days);
  std::printf(
      "%s: ranked first: %d of %d (%.1f%%); in the first three: %.1f%%; median rank %.1f; median time %.2f "
      "days (ratio 1/%.1f)\n",
      name, tally.first, launches, 100.0 * tally.first / launches, 100.0 * tally.top3 / launches,
      median(tally.places), days, catalogue_days / days);
}

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: deployment_bench [--launches L] [--objects N] [--model NAME] [--start-days D] [--seed S]\n"
      "                        [--ref-km KM] [--ref-n REV_PER_DAY] [--sep-min M_S] [--sep-max M_S]\n"
      "                        [--catalogue-scale K]   (the catalogue sets' error times K; 0: exact sets)\n"
      "models: honest (default), honest-drag0, original\n");
}

}  // namespace

int main(int argc, char** argv) {
  int launches = 200;
  int objects = 60;
  unsigned long long seed = 1;
  std::string model_name = "honest";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) model_name = argv[i + 1];
  }
  tle::sim::LaunchModel model;
  try {
    model = tle::sim::launch_model(model_name);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "deployment_bench: %s\n", e.what());
    return 2;
  }
  tle::sim::DeploymentSettings& base = model.settings;
  double start_min = model.start_min_days, start_max = model.start_max_days;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", argv[i]);
      usage(stderr);
      return 2;
    }
    if (std::strcmp(argv[i], "--launches") == 0)
      launches = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--objects") == 0)
      objects = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--model") == 0)
      continue;
    else if (std::strcmp(argv[i], "--start-days") == 0)
      start_min = start_max = std::atof(argv[i + 1]);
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
    else if (std::strcmp(argv[i], "--catalogue-scale") == 0) {
      const double k = std::atof(argv[i + 1]);
      base.catalogue_along_km *= k;
      base.catalogue_drift_km_day *= k;
      base.catalogue_radial_km *= k;
      base.catalogue_cross_km *= k;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (launches < 1 || objects < 1 || objects > 5000) {
    usage(stderr);
    return 2;
  }
  const tle::orbit::ElementSet parent = tle::orbit::parse_element_set(kParent1, kParent2);
  std::mt19937_64 rng(seed);
  std::exponential_distribution<double> pass_gap(1.0 / kMeanPassIntervalMin);

  // The campaign's start and the GPS fixes draw from a stream of their own, so that the launches
  // and the pass draws of a model with a fixed start are those of the first version of this bench.
  std::mt19937_64 extra_rng(seed ^ 0x9e3779b97f4a7c15ULL);
  std::uniform_real_distribution<double> start_draw(start_min, start_max);
  std::uniform_real_distribution<double> fix_day(1.0, 3.0), fix_within(0.0, 3600.0);
  std::normal_distribution<double> fix_noise_km(0.0, 0.05);

  Tally by_set, by_shaped, by_drift, by_fixes, by_fixes_drift, by_fixes_bound;
  std::vector<double> rank_catalogue, days_catalogue;
  std::vector<double> true_rms, nearest_other_rms, median_other_rms;  // km, one of each per launch
  std::vector<double> true_fix_rms, nearest_other_fix_rms;
  double ranking_seconds = 0, fix_ranking_seconds = 0;
  for (int launch = 0; launch < launches; ++launch) {
    tle::sim::DeploymentSettings settings = base;
    settings.parent_line1 = kParent1;
    settings.parent_line2 = kParent2;
    settings.objects = objects;
    settings.seed = rng();
    const double start_days = start_min == start_max ? start_min : start_draw(extra_rng);
    // The catalogue's newest sets are half a day old at the campaign's start (published about daily).
    settings.catalogue_best_unix = parent.epoch_unix + (start_days - 0.5) * 86400.0;
    const tle::sim::Deployment d = tle::sim::deploy(settings);

    // The catalogue holds the published sets (with the catalogue's error); the fixes come from the
    // objects' own orbits.
    std::vector<tle::json::Value> catalogue;
    for (const auto& o : d.objects) {
      catalogue.emplace_back(tle::json::Object{
          {"NORAD_CAT_ID", o.norad_id}, {"TLE_LINE1", o.catalogue_line1}, {"TLE_LINE2", o.catalogue_line2}});
    }
    std::vector<tle::json::Value*> pointers;
    for (auto& o : catalogue) pointers.push_back(&o);
    const auto t0 = std::chrono::steady_clock::now();
    const tle::ReferenceOrbit reference(tle::ReferenceSettings{d.reference_line1, d.reference_line2, 24.0},
                                        parent.epoch_unix + start_days * 86400.0);
    const tle::CandidateRanking ranking = tle::rank_candidates(reference, pointers);
    ranking_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Three GPS fixes of ours within an hour, 1 to 3 days after the release, 50 m per axis.
    const tle::sim::DeployedObject& own = d.objects[static_cast<std::size_t>(d.ours)];
    const tle::orbit::Sgp4 truth(tle::orbit::parse_element_set(own.line1, own.line2));
    std::vector<tle::GpsFix> fixes;
    const double first_fix = parent.epoch_unix + fix_day(extra_rng) * 86400.0;
    for (const double offset : {0.0, fix_within(extra_rng), fix_within(extra_rng)}) {
      const double t = first_fix + offset;
      tle::orbit::Vec3 r = tle::orbit::teme_to_ecef(truth.at(truth.minutes_since_epoch(t)).r_km, t);
      for (double& c : r) c += fix_noise_km(extra_rng);
      fixes.push_back({t, r, ""});
    }
    const auto t1 = std::chrono::steady_clock::now();
    const tle::ReferenceFixes fix_reference(fixes);
    const tle::CandidateRanking fix_ranking = tle::rank_candidates(fix_reference, pointers);
    fix_ranking_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

    const std::string& ours = own.norad_id;
    const int ranked_place = place_of(ranking, ours);
    const int fix_place = place_of(fix_ranking, ours);
    // The bound: the fixes' likelihood under the model's own catalogue error, for every candidate.
    int fix_bound_place = 0;
    {
      const double own_score = fix_likelihood_score(
          tle::orbit::Sgp4(tle::orbit::parse_element_set(own.catalogue_line1, own.catalogue_line2)), fixes,
          settings, 0.05);
      for (const auto& o : d.objects) {
        if (o.norad_id == own.norad_id) continue;
        const double score = fix_likelihood_score(
            tle::orbit::Sgp4(tle::orbit::parse_element_set(o.catalogue_line1, o.catalogue_line2)), fixes,
            settings, 0.05);
        if (score < own_score) ++fix_bound_place;
      }
    }
    // The fixes' comparisons ordered by the drift distance against fixes.
    int fix_drift_place = 0;
    {
      const tle::RankedCandidate& own_entry = fix_ranking.order[static_cast<std::size_t>(fix_place)];
      for (std::size_t k = 0; k < fix_ranking.ranked; ++k) {
        const tle::RankedCandidate& c = fix_ranking.order[k];
        if (&c != &own_entry && *c.comparison->drift < *own_entry.comparison->drift) ++fix_drift_place;
      }
    }
    // The same comparisons ordered by the distance shaped like the reference's error, and by the
    // drift distance (ties counted in ours' favour, as the stable sort of the ranking would not).
    const auto place_by = [&](std::optional<double> tle::OrbitComparison::*distance) {
      int place = 0;
      const tle::RankedCandidate& own_entry = ranking.order[static_cast<std::size_t>(ranked_place)];
      for (std::size_t k = 0; k < ranking.ranked; ++k) {
        const tle::RankedCandidate& c = ranking.order[k];
        if (&c != &own_entry && *((*c.comparison).*distance) < *((*own_entry.comparison).*distance)) ++place;
      }
      return place;
    };
    const int shaped_place = place_by(&tle::OrbitComparison::shaped);
    const int drift_place = place_by(&tle::OrbitComparison::drift);
    const int catalogue_place = d.ours;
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
    double nearest_fix = INFINITY;
    for (const tle::RankedCandidate& c : fix_ranking.order) {
      if (!c.comparison) continue;
      if (c.norad_id == ours)
        true_fix_rms.push_back(c.comparison->rms_km);
      else
        nearest_fix = std::min(nearest_fix, c.comparison->rms_km);
    }
    if (std::isfinite(nearest_fix)) nearest_other_fix_rms.push_back(nearest_fix);

    // Test durations of the slots 1..N, shared by all orders.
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
    by_set.add(ranked_place, time_to(ranked_place));
    by_shaped.add(shaped_place, time_to(shaped_place));
    by_drift.add(drift_place, time_to(drift_place));
    by_fixes.add(fix_place, time_to(fix_place));
    by_fixes_drift.add(fix_drift_place, time_to(fix_drift_place));
    by_fixes_bound.add(fix_bound_place, time_to(fix_bound_place));
    days_catalogue.push_back(time_to(catalogue_place));
  }

  std::printf(
      "model %s: %d simulated launches of %d objects (seed %llu), campaign starting %.1f-%.1f days after "
      "deployment\n",
      model.name.c_str(), launches, objects, seed, start_min, start_max);
  std::printf(
      "separation %.2f-%.2f m/s in random directions; drag terms %s; reference: %.1f km along and %.1f km "
      "across "
      "the track, %.1e rev/day in mean motion (1 sigma), fit arc %.1f days, drag term %s; catalogue sets: "
      "%.2f km along, drifting %.2f km/day, %.2f km radially, %.2f km across\n",
      base.separation_min_m_s, base.separation_max_m_s,
      base.bstar_max > 0 ? fmt_range(base.bstar_min, base.bstar_max).c_str() : "the parent's",
      base.reference_position_error_km, base.reference_cross_track_error_km,
      base.reference_mean_motion_error_rev_day, base.reference_fit_arc_days,
      base.reference_drag == tle::sim::ReferenceDrag::parent ? "the parent's"
      : base.reference_drag == tle::sim::ReferenceDrag::zero ? "zero"
                                                             : "ours",
      base.catalogue_along_km, base.catalogue_drift_km_day, base.catalogue_radial_km,
      base.catalogue_cross_km);
  std::printf(
      "pass model: %.0f min confirmation wait + %d passes per candidate, passes every %.0f min on average\n",
      kConfirmWaitMin, kPassesPerCandidate, kMeanPassIntervalMin);
  std::printf("ranked first: %d of %d (%.1f%%); in the first three: %.1f%%\n", by_set.first, launches,
              100.0 * by_set.first / launches, 100.0 * by_set.top3 / launches);
  std::printf("median rank of our satellite: catalogue order %.1f, ranked order %.1f\n",
              median(rank_catalogue), median(by_set.places));
  const double mc = median(days_catalogue), mr = median(by_set.days);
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
  print_ordering("shaped distance", by_shaped, launches, mc);
  print_ordering("drift distance", by_drift, launches, mc);
  print_ordering("GPS fixes", by_fixes, launches, mc);
  print_ordering("GPS fixes, drift distance", by_fixes_drift, launches, mc);
  print_ordering("GPS fixes, bound", by_fixes_bound, launches, mc);
  if (!true_fix_rms.empty() && !nearest_other_fix_rms.empty()) {
    std::printf(
        "GPS fixes: true-pair RMS median %.3f km, max %.3f km; nearest non-match median %.1f km, min %.3f "
        "km\n",
        median(true_fix_rms), quantile(true_fix_rms, 1.0), median(nearest_other_fix_rms),
        quantile(nearest_other_fix_rms, 0.0));
  }
  std::printf("ranking time per launch: %.1f ms (element set, 24 h), %.2f ms (GPS fixes)\n",
              ranking_seconds / launches * 1e3, fix_ranking_seconds / launches * 1e3);
  return 0;
}
