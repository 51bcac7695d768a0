// Shell quoting for the install commands the console shows: the operator
// pastes them into a root shell, so every value is quoted unless it is made
// only of characters the shell never interprets.

const PLAIN = /^[A-Za-z0-9_./:@%+=,-]+$/;

export function shellQuote(value: string): string {
  // A word that starts with "=" is expanded by zsh (=cmd becomes the command's path), so it is quoted too.
  return PLAIN.test(value) && !value.startsWith('=') ? value : `'${value.replaceAll("'", `'\\''`)}'`;
}

export function shellCommand(words: string[]): string {
  return words.map(shellQuote).join(' ');
}
