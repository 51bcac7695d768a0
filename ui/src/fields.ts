// Readers for loosely typed JSON. The coordinator's answers are shown as
// they come; a missing or oddly typed member shows as a dash instead of
// breaking the view.

export type JsonObject = Record<string, unknown>;

export function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function text(value: unknown): string {
  if (value === null || value === undefined || value === '') return '—';
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return JSON.stringify(value);
}

/** The first member present among `names`, for answers that spell a field in more than one way. */
export function pick(object: JsonObject, ...names: string[]): unknown {
  for (const name of names) if (object[name] !== undefined) return object[name];
  return undefined;
}

/** A list answer, given either bare or wrapped in an object under `key`. */
export function listOf(value: unknown, key: string): JsonObject[] | null {
  const list = Array.isArray(value) ? value : isObject(value) ? value[key] : undefined;
  return Array.isArray(list) ? list.filter(isObject) : null;
}
