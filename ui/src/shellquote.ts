// Shell quoting for the install commands the console shows: the operator
// pastes them into a root shell, so every value is quoted unless it is made
// only of characters the shell never interprets.

const PLAIN = /^[A-Za-z0-9_./:@%+=,-]+$/;

export function shellQuote(value: string): string {
  return PLAIN.test(value) ? value : `'${value.replaceAll("'", `'\\''`)}'`;
}

export function shellCommand(words: string[]): string {
  return words.map(shellQuote).join(' ');
}
