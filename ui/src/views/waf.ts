import { api } from '../api';
import { el } from '../dom';
import { isObject, pick, text, type JsonObject } from '../fields';
import type { View } from '../router';
import { loadingView, table } from './loading';

// Rules as the coordinator keeps them. A rule runs only when it is enabled
// and its mode is neither disabled nor draft; the table says which.

function isActive(rule: JsonObject): boolean {
  const mode = typeof rule.mode === 'string' ? rule.mode.trim().toLowerCase() : '';
  return rule.enabled === true && mode !== 'disabled' && mode !== 'draft';
}

function matchSummary(rule: JsonObject): string {
  const definition = pick(rule, 'definition_json');
  if (isObject(definition) && Array.isArray(definition.conditions)) {
    const logic = typeof definition.logic === 'string' && definition.logic.trim() !== '' ? definition.logic : 'and';
    return `${definition.conditions.length} condition(s), ${logic}`;
  }
  return text(pick(rule, 'pattern'));
}

export function wafView(): View {
  return loadingView('WAF rules', async () => {
    const answer = await api('GET', '/v1/waf/rules');
    if (!Array.isArray(answer)) throw new Error('The coordinator’s rule list is not a JSON array.');
    const rules = answer.filter(isObject);
    const active = rules.filter(isActive).length;
    const rows = rules.map((rule) => [
      el('code', {}, text(rule.id)),
      el('span', {}, text(rule.name)),
      el('span', {}, text(rule.category)),
      el('span', {}, text(rule.severity)),
      el('span', {}, text(rule.action || 'block')),
      el('span', {}, text(rule.priority)),
      el('span', { class: isActive(rule) ? 'ok' : 'muted' }, isActive(rule) ? 'active' : 'inactive'),
      el('code', { class: 'pattern' }, matchSummary(rule)),
    ]);
    const skipped = answer.length - rules.length;
    return el(
      'div',
      {},
      el('p', { class: 'muted' }, `${rules.length} rule(s), ${active} active`),
      skipped > 0 ? el('p', { class: 'error' }, `${skipped} entr${skipped === 1 ? 'y is' : 'ies are'} not rule objects.`) : null,
      rules.length > 0
        ? table(['ID', 'Name', 'Category', 'Severity', 'Action', 'Priority', 'State', 'Match'], rows)
        : el('p', { class: 'muted' }, 'Only the built-in rules are in force.'),
    );
  });
}
