// The six resampler coefficient tables, derived from the two rows of each
// that the console's tables are known by (phases 0 and 64).
//
// Row p of a table holds one even kernel h(t) sampled at the distances of
// its taps from the output position, taken at the middle of the phase:
// tap j of an n-tap row sits at t = j - (n/2 - 1) - (p + 0.5) / 128. That
// makes row 127 - p row p reversed, and rows 0 and 64 give h at 2n points.
// h is a Kaiser-windowed sinc, h(t) = g c sinc(c t) I0(b sqrt(1 - (2t/n)^2)) / I0(b),
// with the cutoff c and window b below fitted once to those points (the
// cutoffs come out as 1, 3/4 and 1/2 of the source rate for the three ratio
// ranges) and the gain g solved by least squares when the tables are made;
// the design misses the given points by a few tens of 1/32768 at most, so a
// natural cubic spline through the misses is added, and both given rows
// come out exactly. Entries are rounded to integers over 32768. The other
// rows are therefore close to the console's, not equal to them.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "services/audren/Dsp/resampler_helper.h"

namespace zolt::audren {
namespace {

struct Design {
  double cutoff;
  double beta;
};

double Sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = M_PI * x;
  return std::sin(px) / px;
}

double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 200; ++k) {
    const double q = x / (2.0 * k);
    term *= q * q;
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// A natural cubic spline through points sorted by x.
class Spline {
 public:
  Spline(std::vector<double> xs, std::vector<double> ys) : xs_(std::move(xs)), ys_(std::move(ys)), m_(xs_.size()) {
    const size_t n = xs_.size();
    std::vector<double> diag(n, 1.0), upper(n, 0.0), rhs(n, 0.0);
    std::vector<double> lower(n, 0.0);
    for (size_t i = 1; i + 1 < n; ++i) {
      const double h0 = xs_[i] - xs_[i - 1], h1 = xs_[i + 1] - xs_[i];
      lower[i] = h0;
      diag[i] = 2.0 * (h0 + h1);
      upper[i] = h1;
      rhs[i] = 6.0 * ((ys_[i + 1] - ys_[i]) / h1 - (ys_[i] - ys_[i - 1]) / h0);
    }
    for (size_t i = 1; i < n; ++i) {
      const double w = lower[i] / diag[i - 1];
      diag[i] -= w * upper[i - 1];
      rhs[i] -= w * rhs[i - 1];
    }
    m_[n - 1] = rhs[n - 1] / diag[n - 1];
    for (size_t i = n - 1; i-- > 0;) m_[i] = (rhs[i] - upper[i] * m_[i + 1]) / diag[i];
  }

  double operator()(double x) const {
    const size_t hi = std::clamp<size_t>(std::upper_bound(xs_.begin(), xs_.end(), x) - xs_.begin(), 1, xs_.size() - 1);
    const size_t lo = hi - 1;
    const double h = xs_[hi] - xs_[lo];
    const double a = (xs_[hi] - x) / h, b = (x - xs_[lo]) / h;
    return a * ys_[lo] + b * ys_[hi] + ((a * a * a - a) * m_[lo] + (b * b * b - b) * m_[hi]) * h * h / 6.0;
  }

 private:
  std::vector<double> xs_, ys_, m_;
};

template <size_t Taps>
std::array<std::array<float, Taps>, 128> MakeTable(const std::array<int, Taps>& row0,
                                                   const std::array<int, Taps>& row64, Design design) {
  constexpr double kCentre = Taps / 2 - 1;
  const double half_width = Taps / 2.0;
  auto distance = [&](size_t tap, int phase) { return std::fabs(tap - kCentre - (phase + 0.5) / 128.0); };
  auto base = [&](double t) {
    const double r = t / half_width;
    if (r >= 1.0) return 0.0;
    return design.cutoff * Sinc(design.cutoff * t) * BesselI0(design.beta * std::sqrt(1.0 - r * r)) /
           BesselI0(design.beta);
  };

  std::vector<std::pair<double, double>> known;  // (distance, value)
  for (size_t j = 0; j < Taps; ++j) {
    known.emplace_back(distance(j, 0), row0[j] / 32768.0);
    known.emplace_back(distance(j, 64), row64[j] / 32768.0);
  }
  double num = 0.0, den = 0.0;
  for (const auto& [t, v] : known) {
    num += base(t) * v;
    den += base(t) * base(t);
  }
  const double gain = num / den;

  // The spline runs over both signs of t so that it is even.
  std::sort(known.begin(), known.end());
  std::vector<double> xs, ys;
  for (auto it = known.rbegin(); it != known.rend(); ++it) {
    xs.push_back(-it->first);
    ys.push_back(it->second - gain * base(it->first));
  }
  for (const auto& [t, v] : known) {
    xs.push_back(t);
    ys.push_back(v - gain * base(t));
  }
  const Spline correction(std::move(xs), std::move(ys));

  std::array<std::array<float, Taps>, 128> table{};
  for (int p = 0; p < 128; ++p) {
    for (size_t j = 0; j < Taps; ++j) {
      const double t = distance(j, p);
      table[p][j] = static_cast<float>(std::nearbyint(32768.0 * (gain * base(t) + correction(t))) / 32768.0);
    }
  }
  return table;
}

}  // namespace

const ResamplerHelper::NormalLut& ResamplerHelper::NormalCurveLut0F() {
  static const NormalLut table =
      MakeTable<4>({6600, 19426, 6722, 3}, {1221, 15064, 15185, 1266}, {0.5125, 5.0});
  return table;
}

const ResamplerHelper::NormalLut& ResamplerHelper::NormalCurveLut1F() {
  static const NormalLut table =
      MakeTable<4>({-68, 32639, 69, -5}, {-1459, 17787, 18151, -1495}, {1.0, 5.2});
  return table;
}

const ResamplerHelper::NormalLut& ResamplerHelper::NormalCurveLut2F() {
  static const NormalLut table =
      MakeTable<4>({3195, 26287, 3329, -32}, {-336, 16603, 16848, -332}, {0.7525, 7.05});
  return table;
}

const ResamplerHelper::HighLut& ResamplerHelper::HighCurveLut0F() {
  static const HighLut table = MakeTable<8>({-582, -23, 8740, 16386, 8833, 8, -590, 0},
                                            {-145, -923, 3278, 14107, 14173, 3350, -922, -150}, {0.5, 5.95});
  return table;
}

const ResamplerHelper::HighLut& ResamplerHelper::HighCurveLut1F() {
  static const HighLut table = MakeTable<8>({-12, 47, -134, 32767, 81, -16, 2, 0},
                                            {-207, 1292, -4674, 19809, 20148, -4719, 1307, -211}, {1.0, 5.95});
  return table;
}

const ResamplerHelper::HighLut& ResamplerHelper::HighCurveLut2F() {
  static const HighLut table = MakeTable<8>({418, -2538, 6118, 24615, 6298, -2563, 417, 0},
                                            {191, -477, -1847, 18410, 18582, -1784, -505, 196}, {0.75, 5.95});
  return table;
}

}  // namespace zolt::audren
