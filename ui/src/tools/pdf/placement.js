// Where a point picked on a rendered page lies in the page's own PDF coordinates, and back. A page is shown
// as its visible box (the crop box within the media box) turned clockwise by its /Rotate; a point on the
// preview is given as fractions of the preview's width and height from its top-left corner.

/** A rotation in degrees as one of 0, 90, 180, 270 (PDF allows any multiple of 90, also negative). */
export function normalRotation(degrees) {
  const r = Math.round(Number(degrees) / 90) * 90;
  return ((r % 360) + 360) % 360;
}

/** The visible box: the crop box cut to the media box, as { x0, y0, x1, y1 } with x0 < x1, y0 < y1. */
export function visibleBox(media, crop) {
  const norm = (b) => ({ x0: Math.min(b.x0, b.x1), y0: Math.min(b.y0, b.y1), x1: Math.max(b.x0, b.x1), y1: Math.max(b.y0, b.y1) });
  const m = norm(media);
  if (!crop) return m;
  const c = norm(crop);
  const box = { x0: Math.max(m.x0, c.x0), y0: Math.max(m.y0, c.y0), x1: Math.min(m.x1, c.x1), y1: Math.min(m.y1, c.y1) };
  // A crop box outside the media box shows nothing in readers; fall back to the media box.
  return box.x1 > box.x0 && box.y1 > box.y0 ? box : m;
}

/** The size of the page as shown: the visible box, width and height swapped for a quarter turn. */
export function shownSize(box, rotate) {
  const w = box.x1 - box.x0;
  const h = box.y1 - box.y0;
  return normalRotation(rotate) % 180 === 0 ? { width: w, height: h } : { width: h, height: w };
}

/** The PDF point under fractions (fx, fy) of the shown page. */
export function toPdfPoint(fx, fy, box, rotate) {
  const { width, height } = shownSize(box, rotate);
  const u = fx * width;
  const v = fy * height;
  switch (normalRotation(rotate)) {
    case 90: return { x: box.x0 + v, y: box.y0 + u };
    case 180: return { x: box.x1 - u, y: box.y0 + v };
    case 270: return { x: box.x1 - v, y: box.y1 - u };
    default: return { x: box.x0 + u, y: box.y1 - v };
  }
}

/** The fractions of the shown page at which the PDF point (x, y) appears (the inverse of toPdfPoint). */
export function toShownFraction(x, y, box, rotate) {
  const { width, height } = shownSize(box, rotate);
  let u;
  let v;
  switch (normalRotation(rotate)) {
    case 90: u = y - box.y0; v = x - box.x0; break;
    case 180: u = box.x1 - x; v = y - box.y0; break;
    case 270: u = box.y1 - y; v = box.x1 - x; break;
    default: u = x - box.x0; v = box.y1 - y;
  }
  return { fx: u / width, fy: v / height };
}

/**
 * How to draw an object of `w` x `h` (in the reader's upright view) whose centre is at the PDF point
 * `centre` of a page turned by `rotate`: the origin (lower-left corner in the object's own frame) and the
 * counter-clockwise angle that makes it stand upright for the reader (plus `tilt` degrees).
 */
export function uprightOrigin(centre, w, h, rotate, tilt = 0) {
  const r = normalRotation(rotate) + tilt;
  const a = (r * Math.PI) / 180;
  // Quarter turns are exact; a tilt (a diagonal watermark) is not.
  const exact = r % 90 === 0;
  const cos = exact ? Math.round(Math.cos(a)) : Math.cos(a);
  const sin = exact ? Math.round(Math.sin(a)) : Math.sin(a);
  // The object's frame axes in page space are the page axes turned counter-clockwise by r.
  const dx = -w / 2;
  const dy = -h / 2;
  return { x: centre.x + dx * cos - dy * sin, y: centre.y + dx * sin + dy * cos, angle: r };
}

/** The page's visible box and rotation from a pdf-lib page. */
export function pageFrame(page) {
  const asBox = (b) => ({ x0: b.x, y0: b.y, x1: b.x + b.width, y1: b.y + b.height });
  return { box: visibleBox(asBox(page.getMediaBox()), asBox(page.getCropBox())), rotate: normalRotation(page.getRotation().angle) };
}

/**
 * Where to draw an object of `w` x `h` centred at fractions (fx, fy) of the shown page: { x, y, angle } for
 * pdf-lib's drawing calls (angle in degrees), the object kept inside the visible box. `tilt` turns it further
 * counter-clockwise about its centre as the reader sees it.
 */
export function placeOnPage(page, fx, fy, w, h, tilt = 0) {
  const { box, rotate } = pageFrame(page);
  const shown = shownSize(box, rotate);
  // Keep the whole object on the page: clamp its centre so that its edges stay within the shown page.
  const hx = Math.min(0.5, w / 2 / shown.width);
  const hy = Math.min(0.5, h / 2 / shown.height);
  const cx = Math.min(1 - hx, Math.max(hx, fx));
  const cy = Math.min(1 - hy, Math.max(hy, fy));
  return uprightOrigin(toPdfPoint(cx, cy, box, rotate), w, h, rotate, tilt);
}
