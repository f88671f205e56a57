#include "platform/sgp4.hpp"

#include <cmath>
#include <numbers>

namespace tle::orbit {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kTwoThirds = 2.0 / 3.0;

// WGS-72 zonal harmonics and the model's units: distances in earth radii, time in minutes.
constexpr double kJ2 = 0.001082616;
constexpr double kJ3 = -0.00000253881;
constexpr double kJ4 = -0.00000165597;
constexpr double kJ3overJ2 = kJ3 / kJ2;
const double kXke =
    60.0 / std::sqrt(Sgp4::kEarthRadiusKm * Sgp4::kEarthRadiusKm * Sgp4::kEarthRadiusKm / Sgp4::kMu);
const double kVelocityKmS = Sgp4::kEarthRadiusKm * kXke / 60.0;  // earth radii per minute -> km/s

// The model's periods above which the deep-space branch takes over.
constexpr double kDeepSpacePeriodMinutes = 225.0;

// An angle reduced to [0, 2 pi).
inline double reduce(double angle) {
  return angle - kTwoPi * std::floor(angle / kTwoPi);
}

}  // namespace

const char* describe(ModelFault fault) {
  switch (fault) {
    case ModelFault::none:
      return "no fault";
    case ModelFault::eccentricity:
      return "mean eccentricity out of range";
    case ModelFault::mean_motion:
      return "mean motion not above zero";
    case ModelFault::semi_latus_rectum:
      return "semi-latus rectum below zero";
    case ModelFault::decayed:
      return "orbit decayed";
  }
  return "unknown fault";
}

Sgp4::Sgp4(const ElementSet& elements) : elements_(elements) {
  ecco_ = elements.eccentricity;
  inclo_ = elements.inclination_deg * kDegToRad;
  nodeo_ = elements.raan_deg * kDegToRad;
  argpo_ = elements.arg_perigee_deg * kDegToRad;
  mo_ = elements.mean_anomaly_deg * kDegToRad;
  bstar_ = elements.bstar;
  const double no_kozai = elements.mean_motion_rev_day * kTwoPi / 1440.0;

  // Recover the original mean motion and semi-major axis from the Kozai mean motion of the lines.
  const double eccsq = ecco_ * ecco_;
  const double omeosq = 1.0 - eccsq;
  const double rteosq = std::sqrt(omeosq);
  cosio_ = std::cos(inclo_);
  const double cosio2 = cosio_ * cosio_;
  const double ak = std::pow(kXke / no_kozai, kTwoThirds);
  const double d1 = 0.75 * kJ2 * (3.0 * cosio2 - 1.0) / (rteosq * omeosq);
  double del = d1 / (ak * ak);
  const double adel = ak * (1.0 - del * del - del * (1.0 / 3.0 + 134.0 * del * del / 81.0));
  del = d1 / (adel * adel);
  no_ = no_kozai / (1.0 + del);

  if (kTwoPi / no_ >= kDeepSpacePeriodMinutes) {
    throw DeepSpaceError("Deep-space element set (period " + std::to_string(kTwoPi / no_) +
                         " min, 225 min or more): this propagator covers near-Earth orbits only");
  }

  const double ao = std::pow(kXke / no_, kTwoThirds);
  ao_ = ao;
  sinio_ = std::sin(inclo_);
  const double po = ao * omeosq;
  const double con42 = 1.0 - 5.0 * cosio2;
  con41_ = -con42 - cosio2 - cosio2;
  const double posq = po * po;
  const double rp = ao * (1.0 - ecco_);

  // Perigee below 220 km: the simplified drag terms.
  isimp_ = rp < (220.0 / kEarthRadiusKm + 1.0);

  // The atmospheric density parameter s, lowered for perigees below 156 km.
  double sfour = 78.0 / kEarthRadiusKm + 1.0;
  double qzms24 = std::pow((120.0 - 78.0) / kEarthRadiusKm, 4);
  const double perige = (rp - 1.0) * kEarthRadiusKm;
  if (perige < 156.0) {
    sfour = perige - 78.0;
    if (perige < 98.0) sfour = 20.0;
    qzms24 = std::pow((120.0 - sfour) / kEarthRadiusKm, 4);
    sfour = sfour / kEarthRadiusKm + 1.0;
  }
  const double pinvsq = 1.0 / posq;
  const double tsi = 1.0 / (ao - sfour);
  eta_ = ao * ecco_ * tsi;
  const double etasq = eta_ * eta_;
  const double eeta = ecco_ * eta_;
  const double psisq = std::fabs(1.0 - etasq);
  const double coef = qzms24 * std::pow(tsi, 4);
  const double coef1 = coef / std::pow(psisq, 3.5);
  const double cc2 = coef1 * no_ *
                     (ao * (1.0 + 1.5 * etasq + eeta * (4.0 + etasq)) +
                      0.375 * kJ2 * tsi / psisq * con41_ * (8.0 + 3.0 * etasq * (8.0 + etasq)));
  cc1_ = bstar_ * cc2;
  double cc3 = 0.0;
  if (ecco_ > 1.0e-4) cc3 = -2.0 * coef * tsi * kJ3overJ2 * no_ * sinio_ / ecco_;
  x1mth2_ = 1.0 - cosio2;
  cc4_ = 2.0 * no_ * coef1 * ao * omeosq *
         (eta_ * (2.0 + 0.5 * etasq) + ecco_ * (0.5 + 2.0 * etasq) -
          kJ2 * tsi / (ao * psisq) *
              (-3.0 * con41_ * (1.0 - 2.0 * eeta + etasq * (1.5 - 0.5 * eeta)) +
               0.75 * x1mth2_ * (2.0 * etasq - eeta * (1.0 + etasq)) * std::cos(2.0 * argpo_)));
  cc5_ = 2.0 * coef1 * ao * omeosq * (1.0 + 2.75 * (etasq + eeta) + eeta * etasq);

  // Secular rates of the mean anomaly, the argument of perigee and the node.
  const double cosio4 = cosio2 * cosio2;
  const double temp1 = 1.5 * kJ2 * pinvsq * no_;
  const double temp2 = 0.5 * temp1 * kJ2 * pinvsq;
  const double temp3 = -0.46875 * kJ4 * pinvsq * pinvsq * no_;
  mdot_ =
      no_ + 0.5 * temp1 * rteosq * con41_ + 0.0625 * temp2 * rteosq * (13.0 - 78.0 * cosio2 + 137.0 * cosio4);
  argpdot_ = -0.5 * temp1 * con42 + 0.0625 * temp2 * (7.0 - 114.0 * cosio2 + 395.0 * cosio4) +
             temp3 * (3.0 - 36.0 * cosio2 + 49.0 * cosio4);
  const double xhdot1 = -temp1 * cosio_;
  nodedot_ = xhdot1 + (0.5 * temp2 * (4.0 - 19.0 * cosio2) + 2.0 * temp3 * (3.0 - 7.0 * cosio2)) * cosio_;
  omgcof_ = bstar_ * cc3 * std::cos(argpo_);
  xmcof_ = 0.0;
  if (ecco_ > 1.0e-4) xmcof_ = -kTwoThirds * coef * bstar_ / eeta;
  nodecf_ = 3.5 * omeosq * xhdot1 * cc1_;
  t2cof_ = 1.5 * cc1_;
  // Long-period coefficient: its divisor 1 + cos(i) vanishes for a retrograde equatorial orbit.
  const double one_plus_cos = std::fabs(cosio_ + 1.0) > 1.5e-12 ? cosio_ + 1.0 : 1.5e-12;
  xlcof_ = -0.25 * kJ3overJ2 * sinio_ * (3.0 + 5.0 * cosio_) / one_plus_cos;
  aycof_ = -0.5 * kJ3overJ2 * sinio_;
  const double delmotemp = 1.0 + eta_ * std::cos(mo_);
  delmo_ = delmotemp * delmotemp * delmotemp;
  sinmao_ = std::sin(mo_);
  x7thm1_ = 7.0 * cosio2 - 1.0;

  d2_ = d3_ = d4_ = t3cof_ = t4cof_ = t5cof_ = 0.0;
  if (!isimp_) {
    const double cc1sq = cc1_ * cc1_;
    d2_ = 4.0 * ao * tsi * cc1sq;
    const double temp = d2_ * tsi * cc1_ / 3.0;
    d3_ = (17.0 * ao + sfour) * temp;
    d4_ = 0.5 * temp * ao * tsi * (221.0 * ao + 31.0 * sfour) * cc1_;
    t3cof_ = d2_ + 2.0 * cc1sq;
    t4cof_ = 0.25 * (3.0 * d3_ + cc1_ * (12.0 * d2_ + 10.0 * cc1sq));
    t5cof_ = 0.2 * (3.0 * d4_ + 12.0 * cc1_ * d3_ + 6.0 * d2_ * d2_ + 15.0 * cc1sq * (2.0 * d2_ + cc1sq));
  }

  // The model's own test of the set: a state at the epoch.
  std::array<double, 3> r{};
  if (const ModelFault fault = run<false>(0.0, r, nullptr); fault != ModelFault::none) {
    throw ModelError(fault,
                     std::string("Element set refused by the orbit model at its epoch: ") + describe(fault));
  }
}

StateVector Sgp4::at(double minutes) const {
  StateVector s;
  if (const ModelFault fault = run<true>(minutes, s.r_km, &s.v_km_s); fault != ModelFault::none) {
    throw ModelError(fault,
                     "No orbit state " + std::to_string(minutes) + " min from the epoch: " + describe(fault));
  }
  return s;
}

ModelFault Sgp4::propagate(double minutes, StateVector& out) const {
  StateVector s;
  const ModelFault fault = run<true>(minutes, s.r_km, &s.v_km_s);
  if (fault == ModelFault::none) out = s;
  return fault;
}

ModelFault Sgp4::position(double minutes, std::array<double, 3>& r_km) const {
  std::array<double, 3> r{};
  const ModelFault fault = run<false>(minutes, r, nullptr);
  if (fault == ModelFault::none) r_km = r;
  return fault;
}

template <bool kWithVelocity>
ModelFault Sgp4::run(double t, std::array<double, 3>& r, std::array<double, 3>* v) const {
  // Secular effects of gravity and drag.
  const double xmdf = mo_ + mdot_ * t;
  const double argpdf = argpo_ + argpdot_ * t;
  const double nodedf = nodeo_ + nodedot_ * t;
  double argpm = argpdf;
  double mm = xmdf;
  const double t2 = t * t;
  double nodem = nodedf + nodecf_ * t2;
  double tempa = 1.0 - cc1_ * t;
  double tempe = bstar_ * cc4_ * t;
  double templ = t2cof_ * t2;
  if (!isimp_) {
    const double delomg = omgcof_ * t;
    const double delmtemp = 1.0 + eta_ * std::cos(xmdf);
    const double delm = xmcof_ * (delmtemp * delmtemp * delmtemp - delmo_);
    const double temp = delomg + delm;
    mm = xmdf + temp;
    argpm = argpdf - temp;
    const double t3 = t2 * t;
    const double t4 = t3 * t;
    tempa = tempa - d2_ * t2 - d3_ * t3 - d4_ * t4;
    tempe = tempe + bstar_ * cc5_ * (std::sin(mm) - sinmao_);
    templ = templ + t3cof_ * t3 + t4 * (t4cof_ + t * t5cof_);
  }

  double nm = no_;
  double em = ecco_;
  if (nm <= 0.0) return ModelFault::mean_motion;
  const double am = ao_ * tempa * tempa;
  em = em - tempe;
  if (em >= 1.0 || em < -0.001) return ModelFault::eccentricity;
  if (em < 1.0e-6) em = 1.0e-6;
  mm = mm + no_ * templ;
  double xlm = mm + argpm + nodem;
  // Angles reduced to one turn (a floor is much cheaper than fmod, and a turn is all that counts).
  nodem = reduce(nodem);
  argpm = reduce(argpm);
  xlm = reduce(xlm);
  mm = reduce(xlm - argpm - nodem);

  // Long-period periodics.
  const double axnl = em * std::cos(argpm);
  double temp = 1.0 / (am * (1.0 - em * em));
  const double aynl = em * std::sin(argpm) + temp * aycof_;
  const double xl = mm + argpm + nodem + temp * xlcof_ * axnl;

  // Kepler's equation for the eccentric longitude.
  const double u = reduce(xl - nodem);
  double eo1 = u;
  double tem5 = 9999.9;
  double sineo1 = 0.0;
  double coseo1 = 0.0;
  for (int ktr = 1; std::fabs(tem5) >= 1.0e-12 && ktr <= 10; ++ktr) {
    sineo1 = std::sin(eo1);
    coseo1 = std::cos(eo1);
    tem5 = 1.0 - coseo1 * axnl - sineo1 * aynl;
    tem5 = (u - aynl * coseo1 + axnl * sineo1 - eo1) / tem5;
    if (std::fabs(tem5) >= 0.95) tem5 = tem5 > 0.0 ? 0.95 : -0.95;
    eo1 = eo1 + tem5;
  }

  // Short-period preliminary quantities.
  const double ecose = axnl * coseo1 + aynl * sineo1;
  const double esine = axnl * sineo1 - aynl * coseo1;
  const double el2 = axnl * axnl + aynl * aynl;
  const double pl = am * (1.0 - el2);
  if (pl < 0.0) return ModelFault::semi_latus_rectum;
  const double rl = am * (1.0 - ecose);
  const double betal = std::sqrt(1.0 - el2);
  temp = esine / (1.0 + betal);
  const double sinu = am / rl * (sineo1 - aynl - axnl * temp);
  const double cosu = am / rl * (coseo1 - axnl + aynl * temp);
  double su = std::atan2(sinu, cosu);
  const double sin2u = (cosu + cosu) * sinu;
  const double cos2u = 1.0 - 2.0 * sinu * sinu;
  temp = 1.0 / pl;
  const double temp1 = 0.5 * kJ2 * temp;
  const double temp2 = temp1 * temp;

  // Short-period periodics.
  const double mrt = rl * (1.0 - 1.5 * temp2 * betal * con41_) + 0.5 * temp1 * x1mth2_ * cos2u;
  if (mrt < 1.0) return ModelFault::decayed;
  su = su - 0.25 * temp2 * x7thm1_ * sin2u;
  const double xnode = nodem + 1.5 * temp2 * cosio_ * sin2u;
  const double xinc = inclo_ + 1.5 * temp2 * cosio_ * sinio_ * cos2u;

  // Orientation vectors.
  const double sinsu = std::sin(su);
  const double cossu = std::cos(su);
  const double snod = std::sin(xnode);
  const double cnod = std::cos(xnode);
  const double sini = std::sin(xinc);
  const double cosi = std::cos(xinc);
  const double xmx = -snod * cosi;
  const double xmy = cnod * cosi;
  const double ux = xmx * sinsu + cnod * cossu;
  const double uy = xmy * sinsu + snod * cossu;
  const double uz = sini * sinsu;
  const double scale = mrt * kEarthRadiusKm;
  r = {scale * ux, scale * uy, scale * uz};

  if constexpr (kWithVelocity) {
    nm = kXke / (am * std::sqrt(am));
    const double rdotl = std::sqrt(am) * esine / rl;
    const double rvdotl = std::sqrt(pl) / rl;
    const double mvt = rdotl - nm * temp1 * x1mth2_ * sin2u / kXke;
    const double rvdot = rvdotl + nm * temp1 * (x1mth2_ * cos2u + 1.5 * con41_) / kXke;
    const double vx = xmx * cossu - cnod * sinsu;
    const double vy = xmy * cossu - snod * sinsu;
    const double vz = sini * cossu;
    *v = {(mvt * ux + rvdot * vx) * kVelocityKmS, (mvt * uy + rvdot * vy) * kVelocityKmS,
          (mvt * uz + rvdot * vz) * kVelocityKmS};
  }
  return ModelFault::none;
}

}  // namespace tle::orbit
