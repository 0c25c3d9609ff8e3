#pragma once
// The slide-puzzle captcha generator. Every puzzle is drawn from nothing: a background
// from one of a few procedural styles (gradients, plasma, hills, stripes) with random
// shapes and noise over it, and one puzzle piece cut out of it (a square with knobs
// and bites from a built-in set of shapes). The master picture shows the hole, the
// tile carries the piece with a transparent surround.
//
// Drawing and encoding take milliseconds: callers on I/O threads go through
// run_blocking().

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tuv::account {

struct Puzzle {
  std::string master_jpeg;  // JPEG, quality 95
  std::string tile_png;     // PNG, RGBA
  int width = 0;            // master size
  int height = 0;
  int w = 0;  // tile (piece) size
  int h = 0;
  int x = 0;  // where the piece sits in the master: the answer
  int y = 0;
};

class SlideCaptcha {
 public:
  struct Options {
    int width = 320;
    int height = 160;
    int piece = 60;  // the tile is piece x piece, the piece's body about two thirds of it
  };

  // Fails when the sizes leave no room for the piece to travel.
  static Result<SlideCaptcha> New(Options opts);
  static Result<SlideCaptcha> New() { return New(Options{}); }

  // A new puzzle with a random background, shape and position. Thread-safe.
  Result<Puzzle> Generate() const;

  const Options& options() const { return opts_; }

 private:
  explicit SlideCaptcha(Options o) : opts_(o) {}
  Options opts_;
};

// "data:<mime>;base64," followed by the Base64 of the bytes.
std::string DataURL(std::string_view mime, std::string_view bytes);

}  // namespace tuv::account
