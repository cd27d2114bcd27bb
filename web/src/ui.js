// Small page helpers shared by both pages.

export const byId = (id) => document.getElementById(id);

export function showError(element, message) {
  element.textContent = message;
  element.hidden = false;
}

export function hideError(element) {
  element.textContent = '';
  element.hidden = true;
}

// Copies `text`, saying so on the button for a moment. The clipboard API may be refused (no user
// permission, an older browser); the button then says that copying failed.
export async function copyText(button, text) {
  const label = button.textContent;
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = 'Copied';
  } catch {
    button.textContent = 'Copy failed: select and copy by hand';
  }
  setTimeout(() => { button.textContent = label; }, 2000);
}

// The pages decrypt and encrypt with Web Crypto, which browsers offer only in a secure context
// (HTTPS, or plain HTTP on loopback).
export function hasWebCrypto() {
  return globalThis.isSecureContext === true && globalThis.crypto?.subtle !== undefined;
}

export const NO_SECURE_CONTEXT =
  'This page is not served over HTTPS, so the browser offers no Web Crypto and the note cannot be ' +
  'decrypted or encrypted here. Open the link over HTTPS, or use the quillbox command-line client.';
