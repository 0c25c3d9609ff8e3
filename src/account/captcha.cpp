/*
 * Makes a sliding-puzzle captcha: a random picture with a jigsaw-shaped hole, and the matching
 * piece as a transparent tile. Generate paints a Canvas, picks a place and a shape, and computes
 * the shape's coverage and outline. It then cuts the tile from the untouched picture, shades the
 * hole, and encodes the two images as JPEG and PNG. One Dice is handed through all the drawing
 * steps, while New checks the sizes that Generate's random ranges rely on.
 */
#include "account/captcha.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>


#include "base/utils.hpp"

namespace tuv::account {

namespace {

constexpr float kPi = 3.14159265f;

// Channels stay floating-point through all blending, so repeated layers add no rounding steps.
// They may leave 0..255 on the way; byte() brings them back when a pixel is encoded.
struct Rgb {
  float r = 0, g = 0, b = 0;
};

Rgb mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// A picture of floating-point RGB values in 0..255.
struct Canvas {
  int w, h;
  std::vector<Rgb> px;
  Canvas(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_) {}
  Rgb& at(int x, int y) { return px[static_cast<size_t>(y) * w + x]; }
  const Rgb& at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
  // Ignores pixels outside the picture and alpha of zero or less, and treats alpha above 1 as
  // opaque, so shapes may reach past the border.
  void blend(int x, int y, Rgb c, float alpha) {
    if (x < 0 || y < 0 || x >= w || y >= h || alpha <= 0) return;
    at(x, y) = mix(at(x, y), c, std::min(alpha, 1.0f));
  }
};

class Dice {
 public:
  // Each generator is seeded from 32 new random bytes, and seed_seq spreads them over the much
  // larger state of the engine.
  Dice() {
    const std::string seed = CryptoRandomBytes(32);
    std::seed_seq seq(seed.begin(), seed.end());
    gen_.seed(seq);
  }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }  // inclusive
  float Real(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen_); }
  Rgb Color(float lo = 0, float hi = 255) { return {Real(lo, hi), Real(lo, hi), Real(lo, hi)}; }

 private:
  std::mt19937_64 gen_;
};

// ---- backgrounds ----

void linear_gradient(Canvas& c, Dice& d) {
  const Rgb a = d.Color(), b = d.Color();
  const float angle = d.Real(0, 2 * kPi), dx = std::cos(angle), dy = std::sin(angle);
  // The picture's extent along the gradient's direction, which makes t run from 0 to 1 between
  // opposite borders. At angle 0 and width 300, x = 0 gives -150 / 300 + 0.5 = 0 and x = 150 gives
  // 0.5.
  const float span = std::abs(dx) * c.w + std::abs(dy) * c.h;
  for (int y = 0; y < c.h; y++)
    for (int x = 0; x < c.w; x++) {
      float t = ((x - c.w / 2.0f) * dx + (y - c.h / 2.0f) * dy) / span + 0.5f;
      c.at(x, y) = mix(a, b, std::clamp(t, 0.0f, 1.0f));
    }
}

void radial_gradient(Canvas& c, Dice& d) {
  const Rgb inner = d.Color(80, 255), outer = d.Color(0, 160);
  // The outer colour is reached at this distance from the centre: with a reach of 180, a pixel 90
  // away is an even mix.
  const float cx = d.Real(0, c.w), cy = d.Real(0, c.h), reach = d.Real(0.6f, 1.2f) * c.w;
  for (int y = 0; y < c.h; y++)
    for (int x = 0; x < c.w; x++) c.at(x, y) = mix(inner, outer, std::min(std::hypot(x - cx, y - cy) / reach, 1.0f));
}

void plasma(Canvas& c, Dice& d) {
  const std::array<Rgb, 3> pal = {d.Color(), d.Color(), d.Color()};
  std::array<float, 4> f, p;
  for (int i = 0; i < 4; i++) {
    f[i] = d.Real(0.01f, 0.06f);
    p[i] = d.Real(0, 2 * kPi);
  }
  for (int y = 0; y < c.h; y++)
    for (int x = 0; x < c.w; x++) {
      float v = std::sin(x * f[0] + p[0]) + std::sin(y * f[1] + p[1]) + std::sin((x + y) * f[2] + p[2]) +
                std::sin(std::hypot(x - c.w / 2.0f, y - c.h / 2.0f) * f[3] + p[3]);
      // Four sines add up to -4..4. A sum of 0 gives t = 1, the middle colour; a sum of 2 gives
      // 1.5, halfway between the second and third.
      float t = (v + 4) / 8 * 2;  // 0..2 over the palette
      c.at(x, y) = t < 1 ? mix(pal[0], pal[1], t) : mix(pal[1], pal[2], t - 1);
    }
}

void hills(Canvas& c, Dice& d) {
  const Rgb top = d.Color(120, 255), horizon = d.Color(150, 255);
  for (int y = 0; y < c.h; y++)
    for (int x = 0; x < c.w; x++) c.at(x, y) = mix(top, horizon, static_cast<float>(y) / c.h);
  const int layers = d.Int(3, 5);
  // Layers go from back to front, each starting lower and painting over the earlier ones. With 4
  // layers the bases lie at 0.35, 0.4875, 0.625 and 0.7625 of the height.
  for (int l = 0; l < layers; l++) {
    const Rgb ground = d.Color(20, 200);
    const float base = c.h * (0.35f + 0.55f * l / layers), amp = d.Real(6, 25), freq = d.Real(0.01f, 0.05f),
                phase = d.Real(0, 2 * kPi);
    for (int x = 0; x < c.w; x++) {
      const float ridge = base + amp * std::sin(x * freq + phase) + amp / 3 * std::sin(x * freq * 3.1f + phase);
      // A ridge above the picture starts at row 0, and one below the bottom paints nothing in that
      // column. The alpha of 0.85 lets the hill behind show through a little.
      for (int y = std::max(0, static_cast<int>(ridge)); y < c.h; y++) c.blend(x, y, ground, 0.85f);
    }
  }
}

void stripes(Canvas& c, Dice& d) {
  const Rgb a = d.Color(), b = d.Color();
  const float angle = d.Real(0, kPi), width = d.Real(8, 30), dx = std::cos(angle), dy = std::sin(angle);
  for (int y = 0; y < c.h; y++)
    for (int x = 0; x < c.w; x++) {
      // One full wave takes 2 * width pixels. With width 10, t is 0.5 at distance 0, 1 at 5, 0.5
      // at 10 and 0 at 15.
      float t = 0.5f + 0.5f * std::sin((x * dx + y * dy) / width * kPi);
      c.at(x, y) = mix(a, b, t);
    }
}

// ---- shapes over the background ----

void circle(Canvas& c, Dice& d) {
  const Rgb col = d.Color();
  const float cx = d.Real(0, c.w), cy = d.Real(0, c.h), r = d.Real(6, c.h / 3.0f), alpha = d.Real(0.2f, 0.6f);
  // Visits only the circle's bounding box, cut to the picture, with one more pixel per side for
  // the soft edge.
  for (int y = std::max(0, int(cy - r - 1)); y <= std::min(c.h - 1, int(cy + r + 1)); y++)
    for (int x = std::max(0, int(cx - r - 1)); x <= std::min(c.w - 1, int(cx + r + 1)); x++) {
      const float edge = r - std::hypot(x - cx, y - cy);  // anti-aliased over one pixel
      c.blend(x, y, col, alpha * std::clamp(edge + 0.5f, 0.0f, 1.0f));
    }
}

void rectangle(Canvas& c, Dice& d) {
  const Rgb col = d.Color();
  const float cx = d.Real(0, c.w), cy = d.Real(0, c.h), hw = d.Real(5, 40), hh = d.Real(5, 30);
  const float angle = d.Real(0, kPi), cs = std::cos(angle), sn = std::sin(angle), alpha = d.Real(0.2f, 0.6f);
  // Half the diagonal plus a pixel, so the box visited holds the rectangle at any angle.
  const float reach = std::hypot(hw, hh) + 1;
  for (int y = std::max(0, int(cy - reach)); y <= std::min(c.h - 1, int(cy + reach)); y++)
    for (int x = std::max(0, int(cx - reach)); x <= std::min(c.w - 1, int(cx + reach)); x++) {
      // Turns the pixel into the rectangle's own axes, where the distance to the nearest side is a
      // plain subtraction. The edge is positive inside, and a pixel right on a side gets half the
      // alpha.
      const float u = (x - cx) * cs + (y - cy) * sn, v = -(x - cx) * sn + (y - cy) * cs;
      const float edge = std::min(hw - std::abs(u), hh - std::abs(v));
      c.blend(x, y, col, alpha * std::clamp(edge + 0.5f, 0.0f, 1.0f));
    }
}

void wave_line(Canvas& c, Dice& d) {
  const Rgb col = d.Color();
  const float base = d.Real(0, c.h), amp = d.Real(5, 30), freq = d.Real(0.01f, 0.06f), phase = d.Real(0, 2 * kPi);
  const float thick = d.Real(1, 3), alpha = d.Real(0.3f, 0.7f);
  for (int x = 0; x < c.w; x++) {
    // The distance is measured vertically, so thick is half the line's height in a column, and
    // steep parts of the wave look thinner.
    const float yc = base + amp * std::sin(x * freq + phase);
    for (int y = std::max(0, int(yc - thick - 1)); y <= std::min(c.h - 1, int(yc + thick + 1)); y++)
      c.blend(x, y, col, alpha * std::clamp(thick - std::abs(y - yc) + 0.5f, 0.0f, 1.0f));
  }
}

void noise(Canvas& c, Dice& d) {
  const float amount = d.Real(4, 12);
  for (auto& p : c.px) {
    // One offset for all three channels changes the brightness and not the tint.
    const float n = d.Real(-amount, amount);
    p = {p.r + n, p.g + n, p.b + n};
  }
}

Canvas background(int w, int h, Dice& d) {
  Canvas c(w, h);
  using Style = void (*)(Canvas&, Dice&);
  static constexpr Style kStyles[] = {linear_gradient, radial_gradient, plasma, hills, stripes};
  // The style comes first because it overwrites every pixel; shapes are then blended in, and noise
  // goes last so that it covers them too. Int includes its upper bound, hence the size minus 1.
  kStyles[d.Int(0, std::size(kStyles) - 1)](c, d);
  using Shape = void (*)(Canvas&, Dice&);
  static constexpr Shape kShapes[] = {circle, rectangle, wave_line};
  for (int i = d.Int(8, 16); i > 0; i--) kShapes[d.Int(0, std::size(kShapes) - 1)](c, d);
  noise(c, d);
  return c;
}

// ---- the piece ----

enum Side : uint8_t { Flat, Knob, Bite };

// Sides in the order top, right, bottom, left.
constexpr std::array<std::array<Side, 4>, 8> kPieceShapes = {{
    {Knob, Knob, Flat, Flat},
    {Flat, Knob, Bite, Flat},
    {Bite, Knob, Flat, Knob},
    {Knob, Bite, Knob, Flat},
    {Flat, Knob, Flat, Bite},
    {Knob, Flat, Bite, Knob},
    {Bite, Flat, Knob, Knob},
    {Knob, Knob, Bite, Bite},
}};

// Coverage (0..1) of the piece over a size x size tile, 4x4 samples per pixel.
std::vector<float> piece_mask(int size, const std::array<Side, 4>& sides) {
  // The margin leaves room for knobs. At size 60 the body spans 10 to 50, the radius is about 7.06
  // and the shift 2.02, so a top knob is centred at 7.98 and ends near 0.92, still inside the
  // tile. Enlarging the radius or shift without the margin would clip it.
  const float margin = size / 6.0f, lo = margin, hi = size - margin, mid = size / 2.0f;
  const float r = size / 8.5f, shift = r / 3.5f;
  // knob centres sit just outside the side, bite centres just inside
  auto centre = [&](int side, Side kind) -> std::pair<float, float> {
    const float out = kind == Knob ? -shift : shift;
    switch (side) {
      case 0: return {mid, lo + out};
      case 1: return {hi - out, mid};
      case 2: return {mid, hi - out};
      default: return {lo + out, mid};
    }
  };
  auto inside = [&](float x, float y) {
    bool in = x >= lo && x < hi && y >= lo && y < hi;
    for (int s = 0; s < 4; s++) {
      if (sides[s] == Flat) continue;
      auto [cx, cy] = centre(s, sides[s]);
      const bool in_circle = std::hypot(x - cx, y - cy) <= r;
      // The circles sit at the middles of different sides, too far apart to overlap, so the order
      // in which sides are handled does not change the result.
      if (sides[s] == Knob && in_circle) in = true;
      if (sides[s] == Bite && in_circle) in = false;
    }
    return in;
  };
  std::vector<float> mask(static_cast<size_t>(size) * size);
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++) {
      int hits = 0;
      // Samples lie at 1/8, 3/8, 5/8 and 7/8 of the pixel in both directions; 8 hits of 16 give a
      // coverage of 0.5.
      for (int sy = 0; sy < 4; sy++)
        for (int sx = 0; sx < 4; sx++) hits += inside(x + (sx + 0.5f) / 4, y + (sy + 0.5f) / 4);
      mask[static_cast<size_t>(y) * size + x] = hits / 16.0f;
    }
  return mask;
}

// Strength of the outline: how much the coverage changes within one pixel around.
std::vector<float> outline(const std::vector<float>& mask, int size) {
  std::vector<float> edge(mask.size());
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++) {
      float lo = 1, hi = 0;
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          const int nx = x + dx, ny = y + dy;
          // Neighbours outside the tile count as uncovered. Deep inside the piece lo and hi are
          // both 1 and the edge is 0; across the border it rises to 1, also on pixels just outside
          // the shape.
          const float v = (nx < 0 || ny < 0 || nx >= size || ny >= size) ? 0 : mask[static_cast<size_t>(ny) * size + nx];
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      edge[static_cast<size_t>(y) * size + x] = hi - lo;
    }
  return edge;
}

// Clamping comes before the cast, since 260 would otherwise wrap to 4.
uint8_t byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// ---- encoders ----

Result<std::string> encode_jpeg(const Canvas& c, int quality) {
  std::vector<uint8_t> rgb;
  rgb.reserve(c.px.size() * 3);
  for (const auto& p : c.px) {
    rgb.push_back(byte(p.r));
    rgb.push_back(byte(p.g));
    rgb.push_back(byte(p.b));
  }
  // The handle is released on every return path by the unique_ptr; the output buffer is not, and
  // needs its own tjFree.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return fail(std::string("jpeg: ") + tjGetErrorStr2(nullptr));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With buf null, TurboJPEG allocates the output itself. The pitch of 0 means rows are packed
  // without padding, as filled above, and 4:4:4 sampling keeps the colours at full resolution.
  if (tjCompress2(tj.get(), rgb.data(), c.w, 0, c.h, TJPF_RGB, &buf, &size, TJSAMP_444, quality,
                  TJFLAG_ACCURATEDCT) != 0) {
    std::string err = std::string("jpeg: ") + tjGetErrorStr2(tj.get());
    tjFree(buf);
    return fail(std::move(err));
  }
  // The bytes are copied into the string before the library's buffer is freed.
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

Result<std::string> encode_png_rgba(const std::vector<uint8_t>& rgba, int w, int h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A null buffer makes this call only report the space needed; the second call writes the image.
  // The row stride of 0 stands for packed rows.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    return fail(std::string("png: ") + img.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return fail(std::string("png: ") + img.message);
  }
  // The second call sets size to the bytes really written, so any surplus is cut off.
  out.resize(size);
  return out;
}

}  // namespace

Result<SlideCaptcha> SlideCaptcha::New(Options o) {
  // Keeps both random ranges in Generate from being empty, which the distribution does not allow.
  // A piece of 24 at the least width of 64 leaves x from 34 to 38; a height of piece + 4 leaves
  // only y = 2.
  if (o.piece < 24 || o.height < o.piece + 4 || o.width < 2 * o.piece + 16) {
    return fail("slide captcha: the picture leaves the piece no room");
  }
  return SlideCaptcha(o);
}

Result<Puzzle> SlideCaptcha::Generate() const {
  Dice d;
  const int W = opts_.width, H = opts_.height, P = opts_.piece;
  Canvas master = background(W, H, d);

  Puzzle out;
  out.width = W;
  out.height = H;
  out.w = out.h = P;
  // the piece starts at the left edge, so its place lies right of its own width
  out.x = d.Int(P + 10, W - P - 2);
  out.y = d.Int(2, H - P - 2);

  // The mask and the edge serve both the tile and the hole, which is why the two fit each other
  // exactly.
  const auto mask = piece_mask(P, kPieceShapes[d.Int(0, kPieceShapes.size() - 1)]);
  const auto edge = outline(mask, P);
  const Rgb light{255, 255, 255};

  std::vector<uint8_t> tile(static_cast<size_t>(P) * P * 4);
  for (int j = 0; j < P; j++)
    for (int i = 0; i < P; i++) {
      const size_t k = static_cast<size_t>(j) * P + i;
      const Rgb src = master.at(out.x + i, out.y + j);
      const Rgb px = mix(src, light, edge[k] * 0.8f);
      uint8_t* t = &tile[k * 4];
      t[0] = byte(px.r);
      t[1] = byte(px.g);
      t[2] = byte(px.b);
      // The larger of the two keeps the outline visible on pixels just outside the shape. The
      // colours above are not multiplied by this alpha, as the PNG format expects.
      t[3] = byte(255 * std::max(mask[k], edge[k]));
    }
  // the hole: shaded where the piece was, with a light rim
  for (int j = 0; j < P; j++)
    for (int i = 0; i < P; i++) {
      const size_t k = static_cast<size_t>(j) * P + i;
      // Works on the picture in place and so must follow the tile's loop, or the piece would carry
      // the shade. Inside the hole a channel of 200 drops to 90; on the rim, with mask 0.5 and
      // edge 1, it goes to 145 and then up to 211.
      Rgb& px = master.at(out.x + i, out.y + j);
      px = mix(px, Rgb{0, 0, 0}, mask[k] * 0.55f);
      px = mix(px, light, edge[k] * 0.6f);
    }

  auto jpeg = encode_jpeg(master, 95);
  if (!jpeg) return fail(jpeg.error());
  auto png = encode_png_rgba(tile, P, P);
  if (!png) return fail(png.error());
  // Reached only when both encoders succeeded, so a caller never gets a puzzle with one image
  // missing.
  out.master_jpeg = std::move(*jpeg);
  out.tile_png = std::move(*png);
  return out;
}

// The mime type is inserted as given: "image/png" yields text starting with
// "data:image/png;base64,".
std::string DataURL(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + Base64Encode(bytes);
}

}  // namespace tuv::account
