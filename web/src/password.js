// How the create page judges a password the sender chose. A weak one is allowed (the sender may
// have reasons), but said to be weak before anything is sent: whoever gets the link without its
// password, or only the note's ID, could guess it offline.

// Below this many characters a password falls to guessing, however it is made up.
export const MIN_PASSWORD_LENGTH = 12;

// Passwords that guessing tries first, long enough to pass the length check (shorter ones fail it
// anyway). Compared in lower case.
const COMMON_PASSWORDS = new Set([
  '123456789012', '1234567890123', '12345678901234', '1q2w3e4r5t6y', '1qaz2wsx3edc', 'abcdefghijkl',
  'abc123abc123', 'correcthorsebatterystaple', 'iloveyou1234', 'letmeinletmein', 'password1234',
  'password12345', 'password123456', 'passwordpassword', 'qwerty123456', 'qwertyuiop12', 'qwertyuiop123',
  'qwertyuiopasdfgh', 'welcome12345', 'welcome123456', 'trustno1trustno1', 'changemechangeme',
  'administrator', 'administrator1', 'secretpassword', 'mypassword123', 'thisismypassword',
]);

export const WEAKNESS_TEXTS = Object.freeze({
  empty: 'Type a password, or let the page generate one: without a password anyone with the note\'s ID could read it.',
  short: `This password is short (under ${MIN_PASSWORD_LENGTH} characters), so it could be guessed.`,
  common: 'This password is on a list of common passwords, so it would be among the first guessed.',
  repeated: 'This password repeats one character, so it could be guessed.',
});

// Why `password` is weak, as the key of its text in WEAKNESS_TEXTS; null when nothing is known
// against it. Length counts characters as the reader types them, not UTF-16 units.
export function passwordWeakness(password) {
  const characters = [...password];
  if (characters.length === 0) return 'empty';
  if (new Set(characters).size === 1) return 'repeated';
  if (characters.length < MIN_PASSWORD_LENGTH) return 'short';
  if (COMMON_PASSWORDS.has(password.toLowerCase())) return 'common';
  return null;
}
