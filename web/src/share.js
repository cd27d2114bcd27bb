// Ways to pass a new note's link on from the create page: a QR code drawn here, for a phone in the
// room, and the system's share sheet where the browser offers one. Both stay on the device: the QR
// code is computed in the page and drawn on a canvas (no image is fetched, no style attribute set,
// so the pages' policy holds), and the share sheet hands the link to an app the sender picks.
import encodeQR from 'qr';

// Device pixels per module: a share URL needs about 40 to 60 modules a side, so the code stays
// readable by a camera without filling a phone's screen. The CSS may scale the canvas down.
const MODULE_PIXELS = 6;
// The quiet zone that readers need around the symbol, in modules.
const QUIET_MODULES = 4;

// Draws `text` as a QR code on `canvas`, dark modules on white in any colour scheme, since cameras
// read dark-on-light codes best. Gives false, with the canvas blank, for a text too long for any QR
// code (a very long own password): the link itself is still there to copy.
export function drawQrCode(canvas, text) {
  let modules;
  try {
    modules = encodeQR(text, 'raw', { ecc: 'medium', border: QUIET_MODULES });
  } catch {
    clearQrCode(canvas);
    return false;
  }
  const side = modules.length * MODULE_PIXELS;
  canvas.width = side;
  canvas.height = side;
  const context = canvas.getContext('2d');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, side, side);
  context.fillStyle = '#000000';
  modules.forEach((row, y) => row.forEach((dark, x) => {
    if (dark) context.fillRect(x * MODULE_PIXELS, y * MODULE_PIXELS, MODULE_PIXELS, MODULE_PIXELS);
  }));
  return true;
}

// Blanks `canvas`, so that nothing of a shown link stays on it.
export function clearQrCode(canvas) {
  canvas.width = 0;
  canvas.height = 0;
}

// Whether this browser has a share sheet that takes a link.
export function canShareLink(url) {
  if (typeof navigator.share !== 'function') return false;
  return typeof navigator.canShare !== 'function' || navigator.canShare({ url });
}

// Opens the share sheet with `url`. Gives an error message, or null when it was shared or the
// sender closed the sheet (which is no failure).
export async function shareLink(url) {
  try {
    await navigator.share({ title: 'Encrypted note', url });
    return null;
  } catch (error) {
    if (error?.name === 'AbortError') return null;
    return `Sharing failed: ${error?.message ?? error}`;
  }
}
