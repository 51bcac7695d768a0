// Small horizontal bar charts drawn as SVG: one labelled bar per entry,
// scaled to the largest count. Labels and counts go in as text nodes.

const SVG_NS = 'http://www.w3.org/2000/svg';
const ROW = 26;
const LABEL_WIDTH = 190;
const WIDTH = 480;

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>, text?: string): SVGElementTagNameMap[K] {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

export interface Bar {
  label: string;
  count: number;
}

export function barChart(title: string, bars: Bar[]): SVGSVGElement {
  const height = Math.max(1, bars.length) * ROW + 4;
  const chart = svg('svg', { viewBox: `0 0 ${WIDTH} ${height}`, role: 'img', class: 'chart', 'aria-label': title });
  chart.appendChild(svg('title', {}, `${title}: ${bars.map((b) => `${b.label} ${b.count}`).join(', ') || 'none'}`));
  const max = Math.max(1, ...bars.map((b) => b.count));
  const room = WIDTH - LABEL_WIDTH - 50;
  bars.forEach((bar, i) => {
    const y = i * ROW + 2;
    const label = bar.label.length > 28 ? bar.label.slice(0, 27) + '…' : bar.label;
    chart.appendChild(svg('text', { x: LABEL_WIDTH - 8, y: y + 16, 'text-anchor': 'end', class: 'chart-label' }, label));
    const width = Math.max(2, (bar.count / max) * room);
    chart.appendChild(svg('rect', { x: LABEL_WIDTH, y: y + 4, width, height: ROW - 10, rx: 3, class: 'chart-bar' }));
    chart.appendChild(svg('text', { x: LABEL_WIDTH + width + 6, y: y + 16, class: 'chart-count' }, String(bar.count)));
  });
  return chart;
}
