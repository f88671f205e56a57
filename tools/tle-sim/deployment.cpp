#include "deployment.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <ctime>
#include <numbers>
#include <random>
#include <stdexcept>

#include "functions/tle_utils.hpp"
#include "platform/sgp4.hpp"

namespace tle::sim {
namespace {

using Vec = std::array<double, 3>;
constexpr double kPi = std::numbers::pi;
constexpr double kRad = 180.0 / kPi;

double dot(const Vec& a, const Vec& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double norm(const Vec& a) {
  return std::sqrt(dot(a, a));
}
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double wrap(double angle) {  // to (-pi, pi]
  angle = std::fmod(angle, 2 * kPi);
  if (angle > kPi) angle -= 2 * kPi;
  if (angle <= -kPi) angle += 2 * kPi;
  return angle;
}

// Two-body osculating elements of a state (km, km/s): a, e, i, node, perigee, mean anomaly.
struct Osculating {
  double a, e, i, node, perigee, mean_anomaly;
};

Osculating osculating(const Vec& r, const Vec& v) {
  const double mu = orbit::Sgp4::kMu;
  const Vec h = cross(r, v);
  const Vec n{-h[1], h[0], 0.0};
  const double rn = norm(r);
  const double v2 = dot(v, v);
  const double rv = dot(r, v);
  Vec e_vec;
  for (int k = 0; k < 3; ++k) e_vec[k] = ((v2 - mu / rn) * r[k] - rv * v[k]) / mu;
  Osculating o{};
  o.e = norm(e_vec);
  o.a = 1.0 / (2.0 / rn - v2 / mu);
  o.i = std::acos(h[2] / norm(h));
  o.node = std::atan2(n[1], n[0]);
  // Perigee from the node line, true anomaly from perigee, both in the orbit's own sense.
  const Vec w = cross(h, n);  // in the plane, 90 degrees ahead of the node line
  o.perigee = std::atan2(dot(e_vec, w) / norm(w), dot(e_vec, n) / norm(n));
  const double nu = std::atan2(dot(r, cross(h, e_vec)) / norm(cross(h, e_vec)), dot(r, e_vec) / o.e);
  const double ecc_anomaly = 2.0 * std::atan(std::sqrt((1.0 - o.e) / (1.0 + o.e)) * std::tan(nu / 2.0));
  o.mean_anomaly = ecc_anomaly - o.e * std::sin(ecc_anomaly);
  return o;
}

// The mean elements that SGP4 turns into a state: mean motion (rev/day), the eccentricity vector
// relative to the node (k = e cos w, h = e sin w), inclination, node and mean argument of latitude
// (w + M), angles in radians. Near-circular orbits have a well-defined k, h and w + M where e, w
// and M alone are not.
using Mean = std::array<double, 6>;

Mean mean_of(const orbit::ElementSet& s) {
  const double w = s.arg_perigee_deg / kRad;
  return {s.mean_motion_rev_day,
          s.eccentricity * std::cos(w),
          s.eccentricity * std::sin(w),
          s.inclination_deg / kRad,
          s.raan_deg / kRad,
          w + s.mean_anomaly_deg / kRad};
}

orbit::ElementSet with_mean(orbit::ElementSet s, const Mean& m) {
  s.mean_motion_rev_day = m[0];
  s.eccentricity = std::hypot(m[1], m[2]);
  const double w = std::atan2(m[2], m[1]);
  s.arg_perigee_deg = w * kRad;
  s.inclination_deg = m[3] * kRad;
  s.raan_deg = m[4] * kRad;
  s.mean_anomaly_deg = (m[5] - w) * kRad;
  return s;
}

std::array<double, 6> state_of(const orbit::ElementSet& s) {
  const orbit::StateVector x = orbit::Sgp4(s).at(0.0);
  return {x.r_km[0], x.r_km[1], x.r_km[2], x.v_km_s[0] * 1000.0, x.v_km_s[1] * 1000.0, x.v_km_s[2] * 1000.0};
}

// Solves a x = b (6 x 6, partial pivoting); false when singular.
bool solve6(std::array<std::array<double, 6>, 6> a, std::array<double, 6>& b) {
  for (int c = 0; c < 6; ++c) {
    int p = c;
    for (int r = c + 1; r < 6; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    if (std::fabs(a[p][c]) < 1e-300) return false;
    std::swap(a[p], a[c]);
    std::swap(b[p], b[c]);
    for (int r = c + 1; r < 6; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < 6; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (int c = 5; c >= 0; --c) {
    for (int k = c + 1; k < 6; ++k) b[c] -= a[c][k] * b[k];
    b[c] /= a[c][c];
  }
  return true;
}

// The mean elements whose SGP4 state at the epoch is `target` (km, m/s): a few Newton steps from
// `guess`, with a Jacobian by finite differences.
orbit::ElementSet fit_to_state(const orbit::ElementSet& guess, const std::array<double, 6>& target) {
  Mean m = mean_of(guess);
  const Mean step{1e-7, 1e-7, 1e-7, 1e-8, 1e-8, 1e-8};
  for (int iteration = 0; iteration < 4; ++iteration) {
    const std::array<double, 6> y = state_of(with_mean(guess, m));
    std::array<double, 6> residual;
    for (int k = 0; k < 6; ++k)
      residual[k] = target[static_cast<std::size_t>(k)] - y[static_cast<std::size_t>(k)];
    std::array<std::array<double, 6>, 6> jacobian{};
    for (int j = 0; j < 6; ++j) {
      Mean moved = m;
      moved[static_cast<std::size_t>(j)] += step[static_cast<std::size_t>(j)];
      const std::array<double, 6> yj = state_of(with_mean(guess, moved));
      for (int k = 0; k < 6; ++k) {
        jacobian[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] =
            (yj[static_cast<std::size_t>(k)] - y[static_cast<std::size_t>(k)]) /
            step[static_cast<std::size_t>(j)];
      }
    }
    if (!solve6(jacobian, residual)) break;
    for (int j = 0; j < 6; ++j) m[static_cast<std::size_t>(j)] += residual[static_cast<std::size_t>(j)];
  }
  return with_mean(guess, m);
}

double semi_major_axis_km(const orbit::ElementSet& s) {
  return std::pow(orbit::Sgp4::kMu / std::pow(s.mean_motion_rev_day * 2 * kPi / 86400.0, 2), 1.0 / 3);
}

double degrees_0_360(double deg) {
  deg = std::fmod(deg, 360.0);
  return deg < 0 ? deg + 360.0 : deg;
}

// The implied-decimal form of line 1: " 12345-3" is 0.12345e-3.
std::string implied_decimal(double value) {
  if (value == 0.0) return " 00000+0";
  int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value)))) + 1;
  long long digits = std::llround(std::fabs(value) / std::pow(10.0, exponent) * 1e5);
  if (digits >= 100000) {
    digits /= 10;
    ++exponent;
  }
  if (exponent > 9 || exponent < -9) throw std::invalid_argument("value out of the element-line range");
  return fmt::format("{}{:05d}{}{}", value < 0 ? '-' : ' ', digits, exponent < 0 ? '-' : '+',
                     std::abs(exponent));
}

// Piece codes of an international designator as the catalogue writes them: A..Z without I and O,
// then AA..ZZ, then AAA..ZZZ (the large debris clouds go past ZZ). 24 + 24^2 + 24^3 codes; the
// launch's objects are limited to far fewer.
std::string piece(int index) {
  static const std::string letters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  const int n = static_cast<int>(letters.size());
  int length = 1;
  for (int count = n; index >= count; count *= n, ++length) {
    index -= count;
    if (length == 3) throw std::invalid_argument("more pieces than three letters can name");
  }
  std::string code(static_cast<std::size_t>(length), ' ');
  for (int k = length - 1; k >= 0; --k, index /= n)
    code[static_cast<std::size_t>(k)] = letters[static_cast<std::size_t>(index % n)];
  return code;
}

}  // namespace

void set_epoch(orbit::ElementSet& s, double unix_seconds) {
  const std::time_t whole = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  s.epoch_year = utc.tm_year + 1900;
  if (s.epoch_year < 1957 || s.epoch_year > 2056) throw std::invalid_argument("epoch outside 1957-2056");
  const double day_start = static_cast<double>(whole - (utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec));
  s.epoch_day = utc.tm_yday + 1 + (unix_seconds - day_start) / 86400.0;
  s.epoch_day = std::round(s.epoch_day * 1e8) / 1e8;  // as the lines write it
  s.epoch_unix = unix_seconds;
}

std::pair<std::string, std::string> format_element_set(const orbit::ElementSet& s,
                                                       const std::string& designator) {
  std::string ndot = fmt::format("{:.8f}", std::fabs(s.ndot));  // "0.00020396"
  ndot = (s.ndot < 0 ? "-" : " ") + ndot.substr(1);
  std::string line1 =
      fmt::format("1 {:>5}U {:<8} {:02d}{:012.8f} {:>10} {} {} 0  999", s.catalogue_number, designator,
                  s.epoch_year % 100, s.epoch_day, ndot, implied_decimal(s.nddot), implied_decimal(s.bstar));
  std::string ecc = fmt::format("{:07d}", std::llround(s.eccentricity * 1e7));
  std::string line2 =
      fmt::format("2 {:>5} {:8.4f} {:8.4f} {} {:8.4f} {:8.4f} {:11.8f}   10", s.catalogue_number,
                  s.inclination_deg, degrees_0_360(s.raan_deg), ecc.substr(0, 7),
                  degrees_0_360(s.arg_perigee_deg), degrees_0_360(s.mean_anomaly_deg), s.mean_motion_rev_day);
  return {fix_tle_checksum(line1 + "0"), fix_tle_checksum(line2 + "0")};
}

Deployment deploy(const DeploymentSettings& settings) {
  if (settings.objects < 1 || settings.objects > 5000)
    throw std::invalid_argument("objects must be 1 to 5000");
  if (settings.first_norad_id < 1 || settings.first_norad_id + settings.objects > 99999) {
    throw std::invalid_argument("the objects' numbers must stay within five digits");
  }
  if (!(settings.separation_min_m_s >= 0 && settings.separation_max_m_s >= settings.separation_min_m_s &&
        settings.separation_max_m_s <= 100)) {
    throw std::invalid_argument("separation speeds must satisfy 0 <= min <= max <= 100 m/s");
  }
  if (settings.ours >= settings.objects) throw std::invalid_argument("ours must be an index of the objects");
  if (!(settings.bstar_min >= 0 && settings.bstar_max >= settings.bstar_min && settings.bstar_max < 1)) {
    throw std::invalid_argument("drag terms must satisfy 0 <= min <= max < 1");
  }
  if (!(settings.reference_fit_arc_days >= 0 && settings.reference_fit_arc_days <= 30)) {
    throw std::invalid_argument("the reference's fit arc must be 0 to 30 days");
  }
  for (const double size : {settings.catalogue_along_km, settings.catalogue_drift_km_day,
                            settings.catalogue_radial_km, settings.catalogue_cross_km}) {
    if (!(size >= 0 && size <= 1000)) throw std::invalid_argument("catalogue errors must be 0 to 1000 km");
  }
  const bool catalogue_error = settings.catalogue_along_km > 0 || settings.catalogue_drift_km_day > 0 ||
                               settings.catalogue_radial_km > 0 || settings.catalogue_cross_km > 0;

  orbit::ElementSet parent = orbit::parse_element_set(settings.parent_line1, settings.parent_line2);
  if (settings.epoch_unix > 0) set_epoch(parent, settings.epoch_unix);
  const orbit::Sgp4 model(parent);
  const orbit::StateVector at_epoch = model.at(0.0);
  const Osculating base = osculating(at_epoch.r_km, at_epoch.v_km_s);
  const std::string launch = settings.parent_line1.substr(9, 5);  // "24205" of "24205A  "

  std::mt19937_64 rng(settings.seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> speed(settings.separation_min_m_s, settings.separation_max_m_s);
  // Drawn only when asked for, so that a model without a drag spread keeps its launches draw for draw.
  const bool drag_spread = settings.bstar_max > 0;
  std::uniform_real_distribution<double> bstar(settings.bstar_min, settings.bstar_max);

  Deployment d;
  d.ours =
      settings.ours >= 0 ? settings.ours : std::uniform_int_distribution<int>(0, settings.objects - 1)(rng);
  std::vector<orbit::ElementSet> sets;
  for (int k = 0; k < settings.objects; ++k) {
    Vec dir{gauss(rng), gauss(rng), gauss(rng)};
    const double len = norm(dir);
    const double dv = speed(rng);
    Vec v = at_epoch.v_km_s;
    for (int c = 0; c < 3; ++c) v[c] += dir[c] / len * dv / 1000.0;
    const Osculating o = osculating(at_epoch.r_km, v);

    // First guess: the parent's mean elements moved by the change of the osculating ones (mean
    // motion from the semi-major axis, the eccentricity vector, the angles); then fitted so that
    // SGP4 puts the object at the release point with the parent's velocity plus the separation.
    Mean guess = mean_of(parent);
    const double w0 = base.perigee, w1 = o.perigee;
    guess[0] = parent.mean_motion_rev_day * std::pow(base.a / o.a, 1.5);
    guess[1] += o.e * std::cos(w1) - base.e * std::cos(w0);
    guess[2] += o.e * std::sin(w1) - base.e * std::sin(w0);
    guess[3] += o.i - base.i;
    guess[4] += wrap(o.node - base.node);
    guess[5] += wrap((w1 + o.mean_anomaly) - (w0 + base.mean_anomaly));
    orbit::ElementSet s = with_mean(parent, guess);
    if (drag_spread) s.bstar = bstar(rng);
    s = fit_to_state(s, {at_epoch.r_km[0], at_epoch.r_km[1], at_epoch.r_km[2], v[0] * 1000.0, v[1] * 1000.0,
                         v[2] * 1000.0});
    s.catalogue_number = fmt::format("{:05d}", settings.first_norad_id + k);
    s.eccentricity = std::max(1e-7, s.eccentricity);
    const auto [l1, l2] = format_element_set(s, launch + piece(k));
    d.objects.push_back(
        {std::to_string(settings.first_norad_id + k), "0 OBJECT " + piece(k), l1, l2, l1, l2, dv});
    sets.push_back(orbit::parse_element_set(l1, l2));  // as the lines hold it, rounded
  }

  // The catalogue's published sets, each with the catalogue's error, drawn from a stream of their
  // own so that the objects and the reference stay those of the same seed without that error.
  if (catalogue_error) {
    std::mt19937_64 catalogue_rng(settings.seed ^ 0x5bd1e9955bd1e995ULL);
    std::normal_distribution<double> catalogue_gauss(0.0, 1.0);  // its own: a distribution keeps draws
    const double best = settings.catalogue_best_unix > 0 ? settings.catalogue_best_unix : parent.epoch_unix;
    for (std::size_t k = 0; k < sets.size(); ++k) {
      orbit::ElementSet c = sets[k];
      const double a = semi_major_axis_km(c);
      const double sin_i = std::max(1e-3, std::sin(c.inclination_deg / kRad));
      const double along = catalogue_gauss(catalogue_rng) * settings.catalogue_along_km;
      const double drift_km_day = catalogue_gauss(catalogue_rng) * settings.catalogue_drift_km_day;
      // The drift comes from a mean-motion error; the along-track offset at the set's epoch is the
      // one that leaves `along` at the time the set is best.
      const double dn_rev_day = drift_km_day / (2 * kPi * a);
      const double days_to_best = (best - c.epoch_unix) / 86400.0;
      Mean m = mean_of(c);
      m[0] += dn_rev_day;
      m[5] += (along - drift_km_day * days_to_best) / a;
      // Radial: the eccentricity vector (an amplitude of a de); across: inclination and node, each
      // half of the variance, so that the RMS over an orbit is the size asked for.
      m[1] += catalogue_gauss(catalogue_rng) * settings.catalogue_radial_km / a;
      m[2] += catalogue_gauss(catalogue_rng) * settings.catalogue_radial_km / a;
      m[3] += catalogue_gauss(catalogue_rng) * settings.catalogue_cross_km / a;
      m[4] += catalogue_gauss(catalogue_rng) * settings.catalogue_cross_km / (a * sin_i);
      c = with_mean(c, m);
      c.eccentricity = std::max(1e-7, c.eccentricity);
      const auto [l1, l2] = format_element_set(c, launch + piece(static_cast<int>(k)));
      d.objects[k].catalogue_line1 = l1;
      d.objects[k].catalogue_line2 = l2;
    }
  }

  // The operator's own set: ours, off by a few km along and across the track and a little in mean
  // motion, and with the drag term the model gives it.
  orbit::ElementSet ref = sets[static_cast<std::size_t>(d.ours)];
  const double a_km = semi_major_axis_km(ref);
  const double along_km = gauss(rng) * settings.reference_position_error_km;
  const double across_km = gauss(rng) * settings.reference_cross_track_error_km;
  const double dn_rev_day = gauss(rng) * settings.reference_mean_motion_error_rev_day;
  // The along-track drift of the mean-motion error from the middle of the fit arc to the epoch.
  const double drift_km = a_km * 2 * kPi * dn_rev_day * settings.reference_fit_arc_days / 2;
  ref.mean_anomaly_deg += (along_km + drift_km) / a_km * kRad;
  ref.inclination_deg += across_km / a_km * kRad;
  ref.mean_motion_rev_day += dn_rev_day;
  if (settings.reference_drag == ReferenceDrag::parent) ref.bstar = parent.bstar;
  if (settings.reference_drag == ReferenceDrag::zero) ref.bstar = 0;
  const auto [r1, r2] = format_element_set(ref, launch + piece(d.ours));
  d.reference_line1 = r1;
  d.reference_line2 = r2;
  return d;
}

LaunchModel launch_model(const std::string& name) {
  LaunchModel m;
  m.name = name;
  if (name == "honest" || name == "honest-drag0") {
    // The defaults of DeploymentSettings, each from a source or a measurement:
    // - drag terms: the 15 payloads of 2024-205 (tests/data/realdata, epochs 2024-11-16) carry B*
    //   from 6.3853e-4 (2024-205M) to 1.1226e-3 (2024-205J); each object draws one in that range;
    // - the reference carries the parent's B* (a set made from the stack before separation), or
    //   none at all ("honest-drag0"), as pre-launch sets often have;
    // - separation 0.25-0.9 m/s: spreads the objects as far as the real launch spread (the test
    //   Deployment.SpreadsOfTheHonestModelAreThoseOfTheRealLaunch measures both);
    // - the provider's orbit: mean motion off by 1e-4 rev/day (1 sigma; a provider's orbit is
    //   nearer 1e-4 to 1e-3 than 1e-5), 2 km along and 1 km across the track at the epoch, plus
    //   the drift of the mean-motion error over half of a one-day fit arc: a few km in all;
    // - the campaign starts 2 to 7 days after the release, when the catalogue lists the objects;
    // - the catalogue's own sets: 1 km along the track where they are best, drifting 1 km per day
    //   from there, 0.1 km radially and across (a public LEO set is good to a kilometre or two at
    //   its epoch and drifts 0.5-2 km per day along the track, radially and across an order of
    //   magnitude less).
    if (name == "honest-drag0") m.settings.reference_drag = ReferenceDrag::zero;
    return m;
  }
  if (name == "original") {
    DeploymentSettings& s = m.settings;
    s.separation_min_m_s = 0.5;
    s.separation_max_m_s = 2.0;
    s.bstar_min = s.bstar_max = 0;
    s.reference_drag = ReferenceDrag::ours;
    s.reference_position_error_km = 3.0;
    s.reference_cross_track_error_km = 3.0;
    s.reference_mean_motion_error_rev_day = 1e-5;
    s.reference_fit_arc_days = 0;
    s.catalogue_along_km = s.catalogue_drift_km_day = s.catalogue_radial_km = s.catalogue_cross_km = 0;
    m.start_min_days = m.start_max_days = 7;
    return m;
  }
  throw std::invalid_argument("unknown launch model '" + name + "' (honest, honest-drag0, original)");
}

const std::vector<std::string>& launch_model_names() {
  static const std::vector<std::string> names{"honest", "honest-drag0", "original"};
  return names;
}

}  // namespace tle::sim
