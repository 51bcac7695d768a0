// Draws the console's images from one description of the Brivel mark so that
// the raster icons, the vector favicon and the logo never drift apart.
// Usage: node scripts/make-images.mjs <output directory>
// The output is deterministic: rebuilding without changes gives identical bytes.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

// ---------------------------------------------------------------------------
// The mark, in a unit square: a rounded tile with a gradient, carrying a mesh
// of six peers around a coordinator, linked in a ring and by spokes.

const TILE_RADIUS = 0.22;
const GRADIENT_FROM = [0x0e, 0xa5, 0xa4]; // teal, top left
const GRADIENT_TO = [0x43, 0x38, 0xca]; // indigo, bottom right
const LINK_WIDTH = 0.035;
const PEER_RADIUS = 0.06;
const HUB_RADIUS = 0.085;
const RING_RADIUS = 0.28;

const hub = [0.5, 0.5];
const peers = Array.from({ length: 6 }, (_, i) => {
  const angle = (Math.PI / 3) * i - Math.PI / 2;
  return [0.5 + RING_RADIUS * Math.cos(angle), 0.5 + RING_RADIUS * Math.sin(angle)];
});
const links = peers.flatMap((p, i) => [
  [p, peers[(i + 1) % peers.length]],
  [p, hub],
]);
const nodes = [...peers.map((p) => [p, PEER_RADIUS]), [hub, HUB_RADIUS]];

const hex = (rgb) => '#' + rgb.map((c) => c.toString(16).padStart(2, '0')).join('');
const fmt = (v) => Number(v.toFixed(2)).toString();

// ---------------------------------------------------------------------------
// Vector form.

function markSvg(size) {
  const s = (v) => fmt(v * size);
  const lines = links
    .map(([a, b]) => `<line x1="${s(a[0])}" y1="${s(a[1])}" x2="${s(b[0])}" y2="${s(b[1])}"/>`)
    .join('');
  const circles = nodes.map(([c, r]) => `<circle cx="${s(c[0])}" cy="${s(c[1])}" r="${s(r)}"/>`).join('');
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="${hex(GRADIENT_FROM)}"/><stop offset="1" stop-color="${hex(GRADIENT_TO)}"/>` +
    `</linearGradient></defs>` +
    `<rect width="${size}" height="${size}" rx="${s(TILE_RADIUS)}" fill="url(#g)"/>` +
    `<g stroke="#fff" stroke-width="${s(LINK_WIDTH)}" stroke-linecap="round">${lines}</g>` +
    `<g fill="#fff">${circles}</g></svg>\n`
  );
}

// The sprite sheet used by the console's navigation. Each symbol is a 24x24
// stroke icon drawn with currentColor so that it follows the text colour.
const SPRITES = {
  home: '<path d="M3 11l9-7 9 7"/><path d="M5 10v10h14V10"/><path d="M10 20v-6h4v6"/>',
  peers:
    '<circle cx="6" cy="6" r="2.5"/><circle cx="18" cy="6" r="2.5"/><circle cx="12" cy="18" r="2.5"/>' +
    '<path d="M8.2 7.3l2.6 8.4M15.8 7.3l-2.6 8.4M8.5 6h7"/>',
  activity: '<path d="M3 12h4l3-8 4 16 3-8h4"/>',
  shield: '<path d="M12 3l8 3v6c0 4.5-3.4 8.2-8 9-4.6-.8-8-4.5-8-9V6z"/><path d="M9 12l2 2 4-4"/>',
  settings:
    '<circle cx="12" cy="12" r="3"/>' +
    '<path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>',
  logout: '<path d="M15 4h4v16h-4"/><path d="M10 8l-4 4 4 4"/><path d="M6 12h10"/>',
  refresh: '<path d="M20 12a8 8 0 1 1-2.3-5.7"/><path d="M20 4v5h-5"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  copy: '<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15V5a2 2 0 0 1 2-2h10"/>',
};

function spriteSheet() {
  const symbols = Object.entries(SPRITES)
    .map(
      ([name, body]) =>
        `<symbol id="icon-${name}" viewBox="0 0 24 24" fill="none" stroke="currentColor" ` +
        `stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${body}</symbol>`,
    )
    .join('\n');
  return `<svg xmlns="http://www.w3.org/2000/svg">\n${symbols}\n</svg>\n`;
}

// ---------------------------------------------------------------------------
// Raster form: each pixel's coverage comes from the signed distance to the
// shapes, which anti-aliases edges without supersampling.

function distanceToSegment(px, py, [ax, ay], [bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - ax - t * dx, py - ay - t * dy);
}

function distanceToRoundedSquare(px, py) {
  const inner = 0.5 - TILE_RADIUS;
  const qx = Math.abs(px - 0.5) - inner;
  const qy = Math.abs(py - 0.5) - inner;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - TILE_RADIUS;
}

function distanceToMesh(px, py) {
  let d = Infinity;
  for (const [a, b] of links) d = Math.min(d, distanceToSegment(px, py, a, b) - LINK_WIDTH / 2);
  for (const [[cx, cy], r] of nodes) d = Math.min(d, Math.hypot(px - cx, py - cy) - r);
  return d;
}

/** Renders the mark as straight (non-premultiplied) RGBA bytes. */
function renderMark(size) {
  const rgba = new Uint8Array(size * size * 4);
  const coverage = (distance) => Math.max(0, Math.min(1, 0.5 - distance * size));
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const px = (x + 0.5) / size;
      const py = (y + 0.5) / size;
      const tile = coverage(distanceToRoundedSquare(px, py));
      const mesh = coverage(distanceToMesh(px, py));
      const t = (px + py) / 2;
      const o = (y * size + x) * 4;
      for (let c = 0; c < 3; c++) {
        const base = GRADIENT_FROM[c] + (GRADIENT_TO[c] - GRADIENT_FROM[c]) * t;
        rgba[o + c] = Math.round(base + (255 - base) * mesh);
      }
      rgba[o + 3] = Math.round(255 * tile);
    }
  }
  return rgba;
}

// ---------------------------------------------------------------------------
// PNG encoder (RGBA, 8 bits per channel, no filtering).

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function encodePng(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8); // depth 8, RGBA, deflate, no filter method, no interlace
  const stride = size * 4;
  const raw = Buffer.alloc((stride + 1) * size);
  for (let y = 0; y < size; y++) raw.set(rgba.subarray(y * stride, (y + 1) * stride), y * (stride + 1) + 1);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(raw, { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---------------------------------------------------------------------------
// Lossless WebP (VP8L) encoder of the simplest valid kind: no transforms, no
// colour cache, and a fixed 8-bit prefix code for each of the four channels,
// so every pixel costs exactly 32 bits. Good enough for one small logo.

class BitWriter {
  bytes = [];
  acc = 0;
  used = 0;
  /** Appends the low `count` bits of `value`, least significant first. */
  write(value, count) {
    for (let i = 0; i < count; i++) {
      this.acc |= ((value >>> i) & 1) << this.used;
      if (++this.used === 8) {
        this.bytes.push(this.acc);
        this.acc = 0;
        this.used = 0;
      }
    }
  }
  finish() {
    if (this.used > 0) this.bytes.push(this.acc);
    return Buffer.from(this.bytes);
  }
}

const reverse8 = (v) => {
  let r = 0;
  for (let i = 0; i < 8; i++) r |= ((v >>> i) & 1) << (7 - i);
  return r;
};

// Order in which the code-length code lengths are stored.
const CODE_LENGTH_ORDER = [17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15];

/** A prefix code giving symbols 0..255 length 8 and the rest of the alphabet length 0. */
function writeByteCode(w, alphabetSize) {
  w.write(0, 1); // normal (not simple) code
  const used = CODE_LENGTH_ORDER.indexOf(8) + 1;
  w.write(used - 4, 4);
  for (const symbol of CODE_LENGTH_ORDER.slice(0, used)) w.write(symbol === 0 || symbol === 8 ? 1 : 0, 3);
  w.write(0, 1); // lengths follow for the whole alphabet
  // Code-length symbols 0 and 8 both have 1-bit codes: 0 -> "0", 8 -> "1".
  for (let s = 0; s < alphabetSize; s++) w.write(s < 256 ? 1 : 0, 1);
}

function encodeWebp(size, rgba) {
  const w = new BitWriter();
  w.write(0x2f, 8);
  w.write(size - 1, 14);
  w.write(size - 1, 14);
  w.write(1, 1); // alpha is used
  w.write(0, 3); // version
  w.write(0, 1); // no transform
  w.write(0, 1); // no colour cache
  w.write(0, 1); // one prefix code group for the whole image
  writeByteCode(w, 256 + 24); // green + length prefixes
  writeByteCode(w, 256); // red
  writeByteCode(w, 256); // blue
  writeByteCode(w, 256); // alpha
  w.write(1, 1); // distance: simple code with one symbol, costs no bits
  w.write(0, 1);
  w.write(0, 1);
  w.write(0, 1);
  for (let o = 0; o < rgba.length; o += 4) {
    for (const channel of [1, 0, 2, 3]) w.write(reverse8(rgba[o + channel]), 8);
  }
  let data = w.finish();
  const chunkSize = data.length;
  if (data.length % 2) data = Buffer.concat([data, Buffer.alloc(1)]);
  const head = Buffer.alloc(20);
  head.write('RIFF', 0, 'ascii');
  head.writeUInt32LE(12 + data.length, 4);
  head.write('WEBPVP8L', 8, 'ascii');
  head.writeUInt32LE(chunkSize, 16);
  return Buffer.concat([head, data]);
}

// ---------------------------------------------------------------------------

const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: node scripts/make-images.mjs <output directory>');
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });

const icon = encodePng(256, renderMark(256));
writeFileSync(join(outDir, 'icon.png'), icon);
writeFileSync(join(outDir, 'brivel-icon.png'), icon);
writeFileSync(join(outDir, 'favicon.svg'), markSvg(32));
writeFileSync(join(outDir, 'icons.svg'), spriteSheet());
writeFileSync(join(outDir, 'logo.webp'), encodeWebp(128, renderMark(128)));
