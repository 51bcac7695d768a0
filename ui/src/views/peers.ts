import { api } from '../api';
import { el, icon, link } from '../dom';
import { isObject, listOf, pick, text } from '../fields';
import type { Params, View } from '../router';
import { openAddPeer, openAddRelay } from './install';
import { details, loadingView, table } from './loading';

/** The buttons that open the Add Peer and Add Relay dialogs. */
export function addButtons(): HTMLElement {
  return el(
    'div',
    { class: 'row' },
    el('button', { id: 'add-peer', attrs: { type: 'button' }, on: { click: openAddPeer } }, icon('plus'), 'Add peer'),
    el('button', { id: 'add-relay', class: 'secondary', attrs: { type: 'button' }, on: { click: openAddRelay } }, icon('plus'), 'Add relay'),
  );
}

export function peersView(): View {
  const view = loadingView('Peers', async () => {
    const peers = listOf(await api('GET', '/v1/peers'), 'peers');
    if (peers === null) throw new Error('The coordinator sent no list of peers.');
    if (peers.length === 0) return el('p', { class: 'muted' }, 'No peers are enrolled yet.');
    const rows = peers.map((peer) => {
      const id = pick(peer, 'id');
      const name = text(pick(peer, 'name', 'hostname', 'id'));
      const online = pick(peer, 'online', 'connected');
      return [
        typeof id === 'string' && id !== '' ? link(`/peers/${encodeURIComponent(id)}`, name) : el('span', {}, name),
        el('span', {}, text(pick(peer, 'mesh_ip', 'ip', 'address'))),
        el('span', { class: online === true ? 'ok' : 'muted' }, online === true ? 'online' : 'offline'),
        el('span', {}, text(pick(peer, 'os'))),
        el('span', {}, text(pick(peer, 'version'))),
        el('span', {}, text(pick(peer, 'last_seen'))),
      ];
    });
    return el(
      'div',
      {},
      el('p', { class: 'muted' }, `${peers.length} peer${peers.length === 1 ? '' : 's'}`),
      el('div', { class: 'scroll' }, table(['Name', 'Mesh address', 'State', 'OS', 'Version', 'Last seen'], rows)),
    );
  });
  view.node.firstChild?.after(addButtons());
  return view;
}

export function peerView(params: Params): View {
  return loadingView(`Peer ${params.id}`, async () => {
    const peer = await api('GET', `/v1/peers/${encodeURIComponent(params.id)}`);
    if (!isObject(peer)) throw new Error('The coordinator sent no peer record.');
    return el('div', {}, details(peer, text), link('/peers', '← All peers'));
  });
}
