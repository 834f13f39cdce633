// The fixture page's script: the bridge of the page-shell contract, a title
// bar with the window buttons, and a record of every event delivered.
const post = (cmd, args = {}) => window.webkit.messageHandlers.kestrovan.postMessage({ cmd, args });

const handlers = new Map();
window.__kvEvents = [];
window.__kestrovanEmit = (event, payload) => {
  window.__kvEvents.push({ event, payload });
  for (const h of handlers.get(event) ?? []) h(payload);
};

async function listen(event, handler) {
  if (!handlers.has(event)) handlers.set(event, new Set());
  handlers.get(event).add(handler);
  const eventId = await post('plugin:event|listen', { event });
  return async () => {
    handlers.get(event).delete(handler);
    await post('plugin:event|unlisten', { event, eventId });
  };
}

window.kv = { post, listen, unlistenClose: null, closeRequests: 0 };

function render() {
  const root = document.getElementById('root');
  root.innerHTML = '';
  const bar = document.createElement('div');
  bar.className = 'titlebar';
  bar.id = 'titlebar';
  const brand = document.createElement('div');
  brand.className = 'brand';
  const img = document.createElement('img');
  img.src = '/assets/mark-Mk4Rn7Qe.png';
  img.alt = '';
  const name = document.createElement('span');
  name.textContent = 'Kestrovan';
  brand.append(img, name);
  const spacer = document.createElement('div');
  spacer.className = 'spacer';
  const button = (label, onClick) => {
    const b = document.createElement('button');
    b.title = label;
    b.setAttribute('aria-label', label);
    b.textContent = label === 'Close' ? '✕' : label === 'Minimize' ? '–' : '☐';
    b.addEventListener('mousedown', (e) => e.stopPropagation());
    b.addEventListener('click', onClick);
    return b;
  };
  const max = button('Maximize', async () => {
    const m = await post('plugin:window|is_maximized', { label: 'main' });
    await post(m ? 'plugin:window|unmaximize' : 'plugin:window|maximize', { label: 'main' });
  });
  max.id = 'max';
  bar.append(brand, spacer,
    button('Minimize', () => post('plugin:window|minimize', { label: 'main' })), max,
    button('Close', () => post('plugin:window|destroy', { label: 'main' })));
  bar.addEventListener('mousedown', (e) => {
    if (e.button === 0) post('plugin:window|start_dragging', { label: 'main' }).catch(() => {});
  });
  const main = document.createElement('main');
  const h1 = document.createElement('h1');
  h1.textContent = 'Kestrovan fixture page';
  const status = document.createElement('p');
  status.id = 'status';
  status.textContent = 'loading';
  const log = document.createElement('div');
  log.id = 'events';
  main.append(h1, status, log);
  root.append(bar, main);
}

async function refreshMaximize() {
  const m = await post('plugin:window|is_maximized', { label: 'main' }).catch(() => false);
  const b = document.getElementById('max');
  b.title = m ? 'Restore' : 'Maximize';
  b.setAttribute('aria-label', b.title);
}

render();
refreshMaximize();
listen('kestrovan://resize', () => refreshMaximize());
listen('kestrovan://close-requested', () => {
  window.kv.closeRequests += 1;
  document.getElementById('status').textContent = 'close requested';
}).then((un) => { window.kv.unlistenClose = un; });
post('app_info').then((info) => {
  document.getElementById('status').textContent = `ready: ${info.version} ${info.dataDir}`;
  window.kv.ready = true;
}, (e) => {
  document.getElementById('status').textContent = `app_info failed: ${e}`;
});
