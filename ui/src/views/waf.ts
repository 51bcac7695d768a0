import { api } from '../api';
import { barChart } from '../chart';
import { labelled, openDialog } from '../dialog';
import { el, icon } from '../dom';
import { isObject, listOf, pick, text, type JsonObject } from '../fields';
import type { View } from '../router';
import { errorBox, table } from './loading';

// The firewall at a glance: what the dashboard's WAF blocked and which
// pressure verdicts it reached, as the coordinator recorded them, and the
// coordinator's own rules with an editor. The dashboard pulls the rules at
// its next synchronisation, so a saved rule takes effect within half a minute.

const REFRESH_MS = 5000;
const MODES = ['enforce', 'draft', 'disabled'];
const ACTIONS = ['block', 'log', 'challenge'];
const FIELDS = ['url', 'query', 'body', 'headers', 'method'];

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

function formatTime(value: unknown): string {
  if (typeof value !== 'string') return text(value);
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleTimeString();
}

export function wafView(): View {
  let left = false;
  let timer = 0;
  const activity = el('div', { class: 'muted' }, 'Loading…');
  const rules = el('div', { class: 'muted' }, 'Loading…');
  const newRule = el('button', { id: 'new-rule', attrs: { type: 'button' } }, icon('plus'), 'New rule');

  const loadActivity = () => {
    window.clearTimeout(timer);
    api('GET', '/v1/waf/activity?limit=100')
      .then(renderActivity)
      .then(
        (node) => !left && activity.replaceChildren(node),
        (error: unknown) => !left && activity.replaceChildren(errorBox(error)),
      )
      .finally(() => {
      if (!left) timer = window.setTimeout(loadActivity, REFRESH_MS);
    });
  };
  const loadRules = (): Promise<void> =>
    api('GET', '/v1/waf/rules')
      .then((answer) => renderRules(answer, (rule) => editRule(rule, savedRule)))
      .then(
        (node) => {
          if (!left) rules.replaceChildren(node);
        },
        (error: unknown) => {
          if (!left) rules.replaceChildren(errorBox(error));
        },
      );
  // The list is rebuilt after a save, which removes the Edit button the dialog would give focus
  // back to: focus goes to the saved rule's new Edit button, or to New rule.
  const savedRule = (id: string) => {
    void loadRules().then(() => {
      if (left) return;
      const edit = [...rules.querySelectorAll<HTMLButtonElement>('button[data-rule-id]')].find((b) => b.dataset.ruleId === id);
      (edit ?? newRule).focus();
    });
  };
  newRule.addEventListener('click', () => editRule(null, savedRule));
  loadActivity();
  loadRules();

  return {
    node: el(
      'section',
      { class: 'view' },
      el('h1', {}, 'Firewall'),
      el('h2', {}, 'Last hour'),
      activity,
      el('div', { class: 'row spread' }, el('h2', {}, 'Coordinator rules'), newRule),
      el('p', { class: 'muted' }, 'The dashboard applies these on top of its built-in rules at its next rule synchronisation (every 30 seconds). Lower priority runs earlier.'),
      rules,
    ),
    dispose: () => {
      left = true;
      window.clearTimeout(timer);
    },
  };
}

function renderActivity(answer: unknown): Node {
  if (!isObject(answer)) throw new Error('The coordinator sent no firewall activity.');
  const items = listOf(answer, 'items') ?? [];
  const byRule = (listOf(answer, 'by_rule') ?? []).map((b) => ({ label: text(b.rule), count: Number(b.count) || 0 }));
  const byNetwork = (listOf(answer, 'by_network') ?? []).map((b) => ({ label: text(b.client_network), count: Number(b.count) || 0 }));
  const rows = items.map((item) => [
    el('time', { attrs: { datetime: String(item.time ?? '') } }, formatTime(item.time)),
    el('span', {}, text(item.client_network)),
    el('span', {}, text(item.rule)),
    el('code', { class: 'pattern' }, `${text(item.method)} ${text(item.path)}`),
    // Only known actions become class names; anything else the coordinator says is shown as text.
    el('span', { class: ACTIONS.includes(String(item.action)) ? `action action-${String(item.action)}` : 'action' }, text(item.action)),
  ]);
  return el(
    'div',
    { id: 'waf-activity' },
    el(
      'div',
      { class: 'charts' },
      el('figure', { class: 'card' }, el('figcaption', {}, 'Blocks per rule'), byRule.length ? barChart('Blocks per rule', byRule) : el('p', { class: 'muted' }, 'No blocks.')),
      el('figure', { class: 'card' }, el('figcaption', {}, 'Blocks and pressure events per client network'), byNetwork.length ? barChart('Events per client network', byNetwork) : el('p', { class: 'muted' }, 'No events.')),
    ),
    el('h3', {}, 'Recent blocks and pressure events'),
    rows.length
      ? el('div', { class: 'scroll' }, table(['Time', 'Client network', 'Rule', 'Request', 'Action'], rows))
      : el('p', { class: 'muted' }, 'Nothing blocked or throttled yet.'),
  );
}

function renderRules(answer: unknown, edit: (rule: JsonObject) => void): Node {
  if (!Array.isArray(answer)) throw new Error('The coordinator’s rule list is not a JSON array.');
  const list = answer.filter(isObject);
  const rows = list.map((rule) => {
    const button = el('button', { class: 'secondary', attrs: { type: 'button', 'aria-label': `Edit rule ${text(rule.name)}` } }, 'Edit');
    if (typeof rule.id === 'string') button.dataset.ruleId = rule.id;
    button.addEventListener('click', () => edit(rule));
    return [
      el('span', {}, el('strong', {}, text(rule.name)), el('br'), el('code', { class: 'muted' }, text(rule.id))),
      el('span', {}, text(rule.mode)),
      el('span', {}, text(rule.priority)),
      el('span', { class: rule.enabled === true ? 'ok' : 'muted' }, rule.enabled === true ? 'yes' : 'no'),
      el('span', {}, text(rule.action || 'block')),
      el('code', { class: 'pattern' }, matchSummary(rule)),
      el('span', { class: isActive(rule) ? 'ok' : 'muted' }, isActive(rule) ? 'in force' : 'not applied'),
      button,
    ];
  });
  const skipped = answer.length - list.length;
  return el(
    'div',
    { id: 'waf-rules' },
    skipped > 0 ? el('p', { class: 'error' }, `${skipped} entr${skipped === 1 ? 'y is' : 'ies are'} not rule objects.`) : null,
    list.length
      ? el('div', { class: 'scroll' }, table(['Rule', 'Mode', 'Priority', 'Enabled', 'Action', 'Match', 'State', ''], rows))
      : el('p', { class: 'muted' }, 'Only the built-in rules are in force.'),
  );
}

function select(name: string, options: string[], value: string): HTMLSelectElement {
  // A value this console does not know (set elsewhere, or by a newer coordinator) is kept as an
  // option of its own, so saving an unrelated change does not silently replace it.
  const known = value === '' || options.includes(value) ? options : [...options, value];
  const node = el('select', { attrs: { name } }, ...known.map((o) => el('option', { attrs: { value: o } }, o)));
  node.value = value === '' ? options[0] : value;
  return node;
}

/** The rule editor: a pattern (RE2, over the chosen request parts) or a condition definition in JSON. */
function editRule(rule: JsonObject | null, saved: (id: string) => void): void {
  const definition = rule && isObject(rule.definition_json) ? rule.definition_json : null;
  // A rule may carry both; the editor shows one at a time but saves both back.
  const both = definition !== null && typeof rule?.pattern === 'string' && rule.pattern.trim() !== '';
  const name = el('input', { attrs: { name: 'name', required: '', maxlength: '120', autocomplete: 'off' } });
  name.value = rule ? String(rule.name ?? '') : '';
  const kind = select('match', ['pattern', 'conditions'], definition ? 'conditions' : 'pattern');
  const pattern = el('input', { attrs: { name: 'pattern', autocomplete: 'off', spellcheck: 'false', placeholder: '(?i)/wp-login\\.php' } });
  pattern.value = rule && typeof rule.pattern === 'string' ? rule.pattern : '';
  const chosen = new Set(Array.isArray(rule?.fields) ? rule.fields : []);
  const fieldBoxes = FIELDS.map((f) => {
    const box = el('input', { attrs: { type: 'checkbox', name: 'fields', value: f } });
    box.checked = chosen.has(f);
    return el('label', { class: 'check' }, box, f);
  });
  const conditions = el('textarea', { attrs: { name: 'definition', rows: '6', spellcheck: 'false' } });
  conditions.value = JSON.stringify(
    definition ?? { logic: 'and', conditions: [{ field: 'header', header_name: 'X-Example', operator: 'eq', value: 'yes' }] },
    null,
    2,
  );
  const action = select('action', ACTIONS, String(rule?.action ?? 'block').trim().toLowerCase());
  const mode = select('mode', MODES, String(rule?.mode ?? 'enforce').trim().toLowerCase());
  const priority = el('input', { attrs: { name: 'priority', type: 'number', min: '0', max: '100000', step: '1', required: '' } });
  priority.value = String(typeof rule?.priority === 'number' ? rule.priority : 100);
  const enabled = el('input', { attrs: { type: 'checkbox', name: 'enabled' } });
  enabled.checked = rule ? rule.enabled === true : true;

  const patternPart = el(
    'fieldset',
    {},
    el('legend', {}, 'Pattern'),
    labelled('RE2 pattern', pattern),
    el('fieldset', { class: 'row checks' }, el('legend', { class: 'muted' }, 'Run against (none: every part)'), ...fieldBoxes),
  );
  const conditionPart = el('fieldset', {}, el('legend', {}, 'Condition definition'), labelled('JSON: logic and conditions', conditions));
  const showKind = () => {
    patternPart.hidden = kind.value !== 'pattern';
    conditionPart.hidden = kind.value !== 'conditions';
  };
  kind.addEventListener('change', showKind);
  showKind();

  const status = el('div');
  const save = el('button', { attrs: { type: 'submit' } }, 'Save rule');
  const form = el(
    'form',
    { class: 'stack', id: 'rule-editor' },
    labelled('Name', name),
    labelled('Match by', kind),
    both ? el('p', { class: 'muted' }, 'This rule has both a pattern and a condition definition; saving keeps both.') : null,
    patternPart,
    conditionPart,
    el('div', { class: 'row' }, labelled('Action', action), labelled('Mode', mode), labelled('Priority', priority, 'Below 100 runs before the built-in rules.')),
    el('label', { class: 'check' }, enabled, 'Enabled'),
    save,
    status,
  );
  const dialog = openDialog(rule ? `Edit rule ${text(rule.name)}` : 'New rule', () => {}, form);

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    status.replaceChildren();
    const body: JsonObject = {
      name: name.value.trim(),
      action: action.value,
      mode: mode.value,
      priority: Number(priority.value),
      enabled: enabled.checked,
      category: rule?.category ?? 'custom',
      severity: rule?.severity ?? 5,
      description: rule?.description ?? '',
    };
    if (kind.value === 'pattern' || both) {
      body.pattern = pattern.value;
      body.fields = fieldBoxes.map((l) => l.querySelector('input')!).filter((b) => b.checked).map((b) => b.value);
    }
    if (kind.value === 'conditions' || both) {
      try {
        body.definition_json = JSON.parse(conditions.value);
      } catch {
        status.replaceChildren(errorBox(new Error('The condition definition is not valid JSON.')));
        return;
      }
    }
    save.disabled = true;
    const id = rule && typeof rule.id === 'string' ? rule.id : null;
    const call = id ? api('PUT', `/v1/waf/rules/${encodeURIComponent(id)}`, body) : api('POST', '/v1/waf/rules', body);
    call.then(
      (answer) => {
        dialog.close();
        saved(isObject(answer) && typeof answer.id === 'string' ? answer.id : (id ?? ''));
      },
      (error: unknown) => {
        save.disabled = false;
        status.replaceChildren(errorBox(error));
      },
    );
  });
}
