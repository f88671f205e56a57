// Element sets as published, for tests that need real orbits: the ISS, a geostationary satellite,
// and objects A, B, C, D, H, K and R of the rideshare launch 2024-205 (epochs 2024-11-16).
#pragma once

namespace tle::testing::published {

inline constexpr const char* kIss1 = "1 25544U 98067A   20348.69171878  .00000888  00000-0  24124-4 0  9995";
inline constexpr const char* kIss2 = "2 25544  51.6444 180.2777 0001779 128.5985 350.1361 15.49181153259845";
inline constexpr const char* kGeo1 = "1 43700U 18090A   24234.70209558  .00000136  00000-0  00000 0 0  9992";
inline constexpr const char* kGeo2 = "2 43700   0.0180 170.5287 0002632  15.1180  63.4279  1.00272763 21253";

inline constexpr const char* kA1 = "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998";
inline constexpr const char* kA2 = "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796";
inline constexpr const char* kB1 = "1 61895U 24205B   24321.43309540  .00016192  00000+0  88598-3 0  9991";
inline constexpr const char* kB2 = "2 61895  97.4744  33.5191 0013686 259.8520 100.1168 15.14253193   767";
inline constexpr const char* kC1 = "1 61896U 24205C   24321.49856040  .00020347  00000+0  11055-2 0  9990";
inline constexpr const char* kC2 = "2 61896  97.4750  33.5850 0013419 262.8998  97.0708 15.14457854   779";
inline constexpr const char* kH1 = "1 61901U 24205H   24321.43210756  .00016014  00000+0  86937-3 0  9997";
inline constexpr const char* kH2 = "2 61901  97.4729  33.5195 0013136 265.9306  94.0425 15.14541062   764";
inline constexpr const char* kK1 = "1 61903U 24205K   24321.49788278  .00018478  00000+0  99946-3 0  9994";
inline constexpr const char* kK2 = "2 61903  97.4738  33.5854 0013049 267.8579  92.1159 15.14641022   775";
inline constexpr const char* kR1 = "1 61909U 24205R   24321.44517009  .00089619  40216-5  89598-3 0  9993";
inline constexpr const char* kR2 = "2 61909  97.4705  33.8108 0171645  14.7176 345.8981 15.49298246   820";

}  // namespace tle::testing::published
