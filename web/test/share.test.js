// The QR code drawing, on a canvas that records what is drawn: the code read back by an independent
// reader is the text, and a text too long for any QR code leaves the canvas blank instead of failing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { drawQrCode } from '../src/share.js';

// A canvas whose drawing lands in an RGBA pixel array, as a browser's would.
function recordingCanvas() {
  const canvas = {
    width: 300,
    height: 150,
    pixels: null,
    getContext() {
      canvas.pixels = new Uint8ClampedArray(canvas.width * canvas.height * 4);
      const context = {
        fillStyle: '#000000',
        fillRect(x, y, width, height) {
          const value = context.fillStyle === '#ffffff' ? 255 : 0;
          for (let row = y; row < y + height; ++row) {
            for (let column = x; column < x + width; ++column) {
              const at = (row * canvas.width + column) * 4;
              canvas.pixels.fill(value, at, at + 3);
              canvas.pixels[at + 3] = 255;
            }
          }
        },
      };
      return context;
    },
  };
  return canvas;
}

test('the QR code reads back as the share URL, however long the link', () => {
  const urls = [
    'http://127.0.0.1:8080/view/AbCdEfGhIjKlMnOpQrSt#Zx_9-aBcDeFgHiJkLmNoPqRs',
    'https://notes.example.org/a/proxy/prefix//view/AbCdEfGhIjKlMnOpQrSt',
    `https://notes.example.org/view/AbCdEfGhIjKlMnOpQrSt#${'own%20password%20'.repeat(60)}`,
  ];
  for (const url of urls) {
    const canvas = recordingCanvas();
    assert.equal(drawQrCode(canvas, url), true, url);
    assert.equal(canvas.width, canvas.height);
    assert.equal(jsQR(canvas.pixels, canvas.width, canvas.height)?.data, url);
  }
});

test('a link too long for a QR code leaves the canvas blank', () => {
  const canvas = recordingCanvas();
  assert.equal(drawQrCode(canvas, `https://notes.example.org/view/id#${'p'.repeat(4000)}`), false);
  assert.deepEqual([canvas.width, canvas.height], [0, 0]);
});
