// The arithmetic follows the published reference step for step (in doubles, rounding as
// Math.round does), so hashes match other implementations byte for byte.
#include "gen/pictures/thumbhash.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvella_gen::pictures::thumbhash {

namespace {

using std::numbers::pi;

// Math.round: halves towards positive infinity.
int js_round(double x) { return static_cast<int>(std::floor(x + 0.5)); }

// A channel as cosine terms: `dc` is the average, `scale` the largest magnitude among the others.
// After encoding, `ac` runs from 0 to 1 with 0.5 for a zero term; if `scale` is 0 it stays all
// zeros.
struct Channel {
  double dc = 0;
  std::vector<double> ac;
  double scale = 0;
};

Channel encode_channel(const std::vector<double>& channel, std::uint32_t w, std::uint32_t h, int nx, int ny) {
  Channel out;
  std::vector<double> fx(w);
  for (int cy = 0; cy < ny; ++cy) {
    // Keeps only the triangle of low frequencies: 3 by 3 has rows of 3, 2 and 1 terms, so one `dc`
    // and five `ac`. `decode` must walk the same triangle.
    for (int cx = 0; cx * ny < nx * (ny - cy); ++cx) {
      double f = 0;
      for (std::uint32_t x = 0; x < w; ++x) fx[x] = std::cos(pi / w * cx * (x + 0.5));
      for (std::uint32_t y = 0; y < h; ++y) {
        double fy = std::cos(pi / h * cy * (y + 0.5));
        for (std::uint32_t x = 0; x < w; ++x) f += channel[x + y * w] * fx[x] * fy;
      }
      f /= static_cast<double>(w) * h;
      if (cx != 0 || cy != 0) {
        out.ac.push_back(f);
        out.scale = std::max(out.scale, std::abs(f));
      } else {
        out.dc = f;
      }
    }
  }
  // Maps -scale..scale to 0..1: with scale 0.2, -0.1 becomes 0.25. The test avoids dividing by
  // zero.
  if (out.scale != 0)
    for (auto& f : out.ac) f = 0.5 + 0.5 / out.scale * f;
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba) {
  std::size_t n = std::size_t{w} * h;
  if (w == 0 || h == 0 || rgba.size() < n * 4) return {};

  double avg_r = 0, avg_g = 0, avg_b = 0, avg_a = 0;
  for (std::size_t i = 0, j = 0; i < n; ++i, j += 4) {
    double alpha = rgba[j + 3] / 255.0;
    avg_r += alpha / 255 * rgba[j];
    avg_g += alpha / 255 * rgba[j + 1];
    avg_b += alpha / 255 * rgba[j + 2];
    avg_a += alpha;
  }
  // The colours were weighted by alpha, so dividing by the alpha sum averages what is visible. A
  // fully transparent picture has the sum 0 and keeps black.
  if (avg_a != 0) {
    avg_r /= avg_a;
    avg_g /= avg_a;
    avg_b /= avg_a;
  }

  // An opaque pixel adds exactly 1, so the sum falls below n as soon as one alpha is under 255.
  bool has_alpha = avg_a < static_cast<double>(n);
  int l_limit = has_alpha ? 5 : 7;  // fewer luminance terms leave room for alpha
  double longest = std::max(w, h);
  // An opaque 100×50 picture gets 7 terms across and round(3.5) = 4 down. Without the floor of 1,
  // 100×5 would store 0 and `decode` would have no shape to work from.
  int lx = std::max(1, js_round(l_limit * w / longest));
  int ly = std::max(1, js_round(l_limit * h / longest));

  // Luminance, yellow-blue, red-green and alpha, composited over the average colour.
  std::vector<double> l(n), p(n), q(n), a(n);
  for (std::size_t i = 0, j = 0; i < n; ++i, j += 4) {
    double alpha = rgba[j + 3] / 255.0;
    // Fully transparent pixels take on the average colour, so the colour stored under them has no
    // effect on the terms.
    double r = avg_r * (1 - alpha) + alpha / 255 * rgba[j];
    double g = avg_g * (1 - alpha) + alpha / 255 * rgba[j + 1];
    double b = avg_b * (1 - alpha) + alpha / 255 * rgba[j + 2];
    l[i] = (r + g + b) / 3;
    p[i] = (r + g) / 2 - b;
    q[i] = r - g;
    a[i] = alpha;
  }

  // `decode` applies the same minimum of 3, so both count the same terms even when the header
  // stores a smaller number.
  Channel lc = encode_channel(l, w, h, std::max(3, lx), std::max(3, ly));
  Channel pc = encode_channel(p, w, h, 3, 3);
  Channel qc = encode_channel(q, w, h, 3, 3);
  Channel ac = has_alpha ? encode_channel(a, w, h, 5, 5) : Channel{};

  bool landscape = w > h;
  // From the low bit: 6 bits each for the averages of l, p and q, 5 for the scale of l, 1 for
  // alpha. The p and q averages span -1..1, so 0 is stored as 32.
  std::uint32_t header24 = static_cast<std::uint32_t>(js_round(63 * lc.dc)) |
                           (static_cast<std::uint32_t>(js_round(31.5 + 31.5 * pc.dc)) << 6) |
                           (static_cast<std::uint32_t>(js_round(31.5 + 31.5 * qc.dc)) << 12) |
                           (static_cast<std::uint32_t>(js_round(31 * lc.scale)) << 18) |
                           (static_cast<std::uint32_t>(has_alpha) << 23);
  // Only the shorter side's term count is stored; `decode` infers the other, 7 or 5, from the
  // landscape and alpha bits.
  std::uint32_t header16 = static_cast<std::uint32_t>(landscape ? ly : lx) |
                           (static_cast<std::uint32_t>(js_round(63 * pc.scale)) << 3) |
                           (static_cast<std::uint32_t>(js_round(63 * qc.scale)) << 9) |
                           (static_cast<std::uint32_t>(landscape) << 15);
  std::vector<std::uint8_t> hash = {
      static_cast<std::uint8_t>(header24 & 255), static_cast<std::uint8_t>((header24 >> 8) & 255),
      static_cast<std::uint8_t>(header24 >> 16), static_cast<std::uint8_t>(header16 & 255),
      static_cast<std::uint8_t>(header16 >> 8)};
  std::size_t ac_start = has_alpha ? 6 : 5;
  if (has_alpha)
    hash.push_back(static_cast<std::uint8_t>(js_round(15 * ac.dc) | (js_round(15 * ac.scale) << 4)));

  std::size_t ac_index = 0;
  // Packs two terms to a byte, the earlier in the low half; new bytes start at 0 because the
  // halves are or-ed in. A square opaque picture has 27 + 5 + 5 = 37 terms, so 19 bytes after the
  // header's 5.
  auto put = [&](const Channel& c) {
    for (double f : c.ac) {
      std::size_t at = ac_start + (ac_index >> 1);
      if (hash.size() <= at) hash.resize(at + 1, 0);
      hash[at] |= static_cast<std::uint8_t>(js_round(15 * f) << ((ac_index & 1) << 2));
      ++ac_index;
    }
  };
  put(lc);
  put(pc);
  put(qc);
  if (has_alpha) put(ac);
  return hash;
}

Rgba decode(std::span<const std::uint8_t> hash) {
  auto byte = [&](std::size_t i) -> std::uint32_t { return i < hash.size() ? hash[i] : 0; };

  std::uint32_t header24 = byte(0) | (byte(1) << 8) | (byte(2) << 16);
  std::uint32_t header16 = byte(3) | (byte(4) << 8);
  double l_dc = (header24 & 63) / 63.0;
  double p_dc = ((header24 >> 6) & 63) / 31.5 - 1;
  double q_dc = ((header24 >> 12) & 63) / 31.5 - 1;
  double l_scale = ((header24 >> 18) & 31) / 31.0;
  bool has_alpha = (header24 >> 23) != 0;
  double p_scale = ((header16 >> 3) & 63) / 63.0;
  double q_scale = ((header16 >> 9) & 63) / 63.0;
  bool landscape = (header16 >> 15) != 0;
  int lx_bits = landscape ? (has_alpha ? 5 : 7) : static_cast<int>(header16 & 7);
  int ly_bits = landscape ? static_cast<int>(header16 & 7) : (has_alpha ? 5 : 7);
  int lx = std::max(3, lx_bits);
  int ly = std::max(3, ly_bits);
  double a_dc = has_alpha ? (byte(5) & 15) / 15.0 : 1;
  double a_scale = (byte(5) >> 4) / 15.0;

  // Saturation is boosted by 1.25 to make up for the quantisation.
  std::size_t ac_start = has_alpha ? 6 : 5;
  std::size_t ac_index = 0;
  // Reads on from the shared `ac_index`, so calls must keep the order in which `encode` packed the
  // channels. The first row starts at cx 1 because the average is in the header. The bits 0..15
  // map to -1..1 before scaling.
  auto decode_channel = [&](int nx, int ny, double scale) {
    std::vector<double> ac;
    for (int cy = 0; cy < ny; ++cy)
      for (int cx = cy != 0 ? 0 : 1; cx * ny < nx * (ny - cy); ++cx) {
        std::uint32_t bits = (byte(ac_start + (ac_index >> 1)) >> ((ac_index & 1) << 2)) & 15;
        ++ac_index;
        ac.push_back((bits / 7.5 - 1) * scale);
      }
    return ac;
  };
  auto l_ac = decode_channel(lx, ly, l_scale);
  auto p_ac = decode_channel(3, 3, p_scale * 1.25);
  auto q_ac = decode_channel(3, 3, q_scale * 1.25);
  std::vector<double> a_ac;
  if (has_alpha) a_ac = decode_channel(5, 5, a_scale);

  // Uses the stored counts, not those raised to 3, so thin pictures stay thin: 7 and 4 give 1.75,
  // hence 32×18. A count of 0, as an empty hash gives, makes one side 0 and the result empty.
  double ratio = static_cast<double>(lx_bits) / ly_bits;
  Rgba out;
  out.space = ColorSpace::Srgb;
  out.width = static_cast<std::uint32_t>(std::max(0, js_round(ratio > 1 ? 32 : 32 * ratio)));
  out.height = static_cast<std::uint32_t>(std::max(0, js_round(ratio > 1 ? 32 / ratio : 32)));
  std::uint32_t w = out.width, h = out.height;
  out.pixels.resize(std::size_t{w} * h * 4);

  std::vector<double> fx(static_cast<std::size_t>(std::max(lx, has_alpha ? 5 : 3)));
  std::vector<double> fy(static_cast<std::size_t>(std::max(ly, has_alpha ? 5 : 3)));
  auto channel_byte = [](double v) { return static_cast<std::uint8_t>(std::max(0.0, 255 * std::min(1.0, v))); };
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x, i += 4) {
      double l = l_dc, p = p_dc, q = q_dc, a = a_dc;
      for (std::size_t cx = 0; cx < fx.size(); ++cx) fx[cx] = std::cos(pi / w * (x + 0.5) * static_cast<double>(cx));
      for (std::size_t cy = 0; cy < fy.size(); ++cy) fy[cy] = std::cos(pi / h * (y + 0.5) * static_cast<double>(cy));

      // `j` must advance in the order `decode_channel` stored the terms, so these loops repeat its
      // bounds.
      for (int cy = 0, j = 0; cy < ly; ++cy) {
        double fy2 = fy[cy] * 2;
        for (int cx = cy != 0 ? 0 : 1; cx * ly < lx * (ly - cy); ++cx, ++j) l += l_ac[j] * fx[cx] * fy2;
      }
      for (int cy = 0, j = 0; cy < 3; ++cy) {
        double fy2 = fy[cy] * 2;
        for (int cx = cy != 0 ? 0 : 1; cx < 3 - cy; ++cx, ++j) {
          double f = fx[cx] * fy2;
          p += p_ac[j] * f;
          q += q_ac[j] * f;
        }
      }
      if (has_alpha)
        for (int cy = 0, j = 0; cy < 5; ++cy) {
          double fy2 = fy[cy] * 2;
          for (int cx = cy != 0 ? 0 : 1; cx < 5 - cy; ++cx, ++j) a += a_ac[j] * fx[cx] * fy2;
        }

      // Solves the sums of `encode` for b, then r, then g: l 0.5, p 0.75, q 0.5 give b 0, r 1, g
      // 0.5.
      double b = l - 2.0 / 3 * p;
      double r = (3 * l - b + q) / 2;
      double g = r - q;
      out.pixels[i] = channel_byte(r);
      out.pixels[i + 1] = channel_byte(g);
      out.pixels[i + 2] = channel_byte(b);
      out.pixels[i + 3] = channel_byte(a);
    }
  }
  return out;
}

}  // namespace quorvella_gen::pictures::thumbhash
