// The slide captcha: the server draws a picture with a hole and a piece that fits it,
// tells the piece's height (y) and keeps its x. The user drags the piece sideways; the
// answer is the piece's x in the picture's own pixels and the y it was given, "x,y".

export interface SlideGeometry {
  displayWidth: number // the picture's width on screen (CSS pixels)
  naturalWidth: number // its width in its own pixels
  pieceWidth: number // the piece's width in the picture's pixels
}

// How far the piece may travel on screen: from the left edge until it touches the right.
export function maxOffset(g: SlideGeometry): number {
  const scale = g.displayWidth / g.naturalWidth
  return Math.max(0, g.displayWidth - g.pieceWidth * scale)
}

// Where the piece sits on screen after a drag of dx pixels from the left edge.
export function clampOffset(dx: number, g: SlideGeometry): number {
  if (!Number.isFinite(dx) || dx < 0) return 0
  return Math.min(dx, maxOffset(g))
}

// The answer for a piece shown at `offset` screen pixels from the left.
export function captchaAnswer(offset: number, y: number, g: SlideGeometry): string {
  const scale = g.displayWidth / g.naturalWidth
  const x = Math.round(clampOffset(offset, g) / scale)
  return `${x},${y}`
}
