// Strict base64 cases: [name, text, whether the rules accept it]. Shared by the unit tests and the
// browser tests, which run the browsers' native decoder on them.
export const BASE64_CASES = [
  ['empty', '', true],
  ['one byte', 'QQ==', true],
  ['two bytes', 'QUI=', true],
  ['three bytes', 'QUJD', true],
  ['all alphabet characters', 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/', true],
  ['missing padding', 'QQ', false],
  ['length not a multiple of four', 'QUJDR', false],
  ['URL-safe minus', 'ab-d', false],
  ['URL-safe underscore', 'ab_d', false],
  ['line break inside', 'QU\nJD', false],
  ['trailing line break', 'QUJD\n', false],
  ['space', 'QU D', false],
  // Whitespace that makes up a whole group of four, around text that decodes without it.
  ['four spaces after a group', 'QUJD    ', false],
  ['whitespace of each kind inside a group', 'QU\tJD\n\f\r', false],
  ['line breaks after padding', 'QQ==\n\n\n\n', false],
  ['whitespace before the padding', 'QUI \n\r\t=', false],
  ['non-zero unused bits, one byte', 'QR==', false],
  ['non-zero unused bits, two bytes', 'QUJ=', false],
  ['padding in the middle', 'QQ==QUJD', false],
  ['three padding characters', 'Q===', false],
  ['only padding', '====', false],
  ['non-ASCII letter', 'QUJé', false],
  ['byte 0x80 as a character', 'QUJ\u0080', false],
];
