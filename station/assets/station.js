// The station page: the state from /api/state, then each change from the event stream /events.
// Every text from a board or a package goes in as textContent, never as markup.
'use strict';

const SYMBOL = { waiting: '…', running: '▶', ok: '✔', failed: '✖' };
const tiles = new Map();  // location -> { element, fields, shownAt, seconds, running }
let source = null;
let retry = null;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function seconds(value) {
  const whole = Math.floor(value);
  const minutes = Math.floor(whole / 60);
  return minutes ? minutes + ' min ' + String(whole % 60).padStart(2, '0') + ' s' : value.toFixed(1) + ' s';
}

function newTile(location) {
  const node = element('article', 'tile');
  node.dataset.location = location;
  const head = element('div', 'head');
  const state = element('span', 'state');
  const where = element('span', 'where');
  head.append(state, where);
  const list = element('dl');
  const fields = { state, where };
  for (const [key, label] of [['usb', 'USB port'], ['serial', 'Serial'], ['step', 'Step'],
                              ['progress', 'Progress'], ['rate', 'Speed'], ['elapsed', 'Elapsed']]) {
    const value = element('dd', key);
    list.append(element('dt', null, label), value);
    fields[key] = value;
  }
  fields.bar = element('progress');
  fields.bar.max = 100;
  fields.error = element('p', 'error');
  node.append(head, list, fields.bar, fields.error);
  // Ports in their order on the hubs, as the jig holds them: by location, shorter first.
  const holder = document.getElementById('tiles');
  const later = [...holder.querySelectorAll('.tile')].find(other =>
    other.dataset.location.length > location.length ||
    (other.dataset.location.length === location.length && other.dataset.location > location));
  holder.insertBefore(node, later || null);
  document.getElementById('no-boards').hidden = true;
  const tile = { element: node, fields, shownAt: 0, seconds: 0, running: false };
  tiles.set(location, tile);
  return tile;
}

function showTile(data) {
  const tile = tiles.get(data.location) || newTile(data.location);
  const f = tile.fields;
  tile.element.dataset.state = data.state;
  f.state.textContent = SYMBOL[data.state] + ' ' + data.state;
  f.where.textContent = '[' + data.location + ']';
  f.usb.textContent = data.usbPath ? 'usb:' + data.usbPath : '–';
  f.serial.textContent = data.serial || '–';
  f.step.textContent = data.step ? data.step + (data.stepState === 'fail' ? ' (failed)' : '') : '–';
  const percent = data.percent === undefined ? (data.state === 'ok' ? 100 : null) : data.percent;
  f.progress.textContent = percent === null ? '–' : percent + ' %';
  if (percent === null) f.bar.removeAttribute('value'); else f.bar.value = percent;
  f.bar.hidden = data.state === 'waiting' || data.state === 'failed';
  f.rate.textContent = data.megabytesPerSecond.toFixed(2) + ' MB/s';
  tile.seconds = data.seconds;
  tile.shownAt = performance.now();
  tile.running = data.state === 'running' || data.state === 'waiting';
  f.elapsed.textContent = seconds(data.seconds);
  f.error.textContent = data.error || '';
  f.error.hidden = !data.error;
}

function showRecords(records) {
  const section = document.getElementById('records');
  section.hidden = !Array.isArray(records);
  if (section.hidden) return;
  const rows = records.map(record => {
    const row = element('tr');
    row.dataset.ok = record.ok;
    for (const text of [record.id, record.time, record.location, record.serial,
                        record.ok ? '✔ ok' : '✖ failed', record.error || '']) {
      row.append(element('td', null, text));
    }
    return row;
  });
  document.getElementById('record-rows').replaceChildren(...rows);
}

function show(state) {
  document.getElementById('command').textContent = state.command;
  const c = state.counters;
  document.getElementById('count-ok').textContent = c.ok;
  document.getElementById('count-failed').textContent = c.failed;
  document.getElementById('count-yield').textContent = c.yield === undefined ? '–' : c.yield.toFixed(1) + ' %';
  document.getElementById('count-rate').textContent = Math.round(c.boardsPerHour);
  document.getElementById('count-running').textContent = c.running;
  for (const tile of state.tiles) showTile(tile);
  // A station that started again shows its own ports only.
  const now = new Set(state.tiles.map(tile => tile.location));
  for (const [location, tile] of tiles) {
    if (!now.has(location)) { tile.element.remove(); tiles.delete(location); }
  }
  document.getElementById('no-boards').hidden = tiles.size > 0;
  showRecords(state.records);
  setLink(state.ended ? 'ended' : 'live');
}

function setLink(kind) {
  const link = document.getElementById('link');
  link.dataset.link = kind;
  link.textContent = { live: 'Live', ended: 'Run ended', lost: 'Connection lost, reconnecting…',
                       connecting: 'Connecting…' }[kind];
}

// The browser reconnects a dropped stream by itself; a stream it gave up on (the station restarted,
// an error answer) is opened again here.
function connect() {
  retry = null;
  if (source) source.close();
  source = new EventSource('events');
  source.addEventListener('state', event => show(JSON.parse(event.data)));
  source.onerror = () => {
    if (document.getElementById('link').dataset.link !== 'ended') setLink('lost');
    if (source.readyState === EventSource.CLOSED && !retry) retry = setTimeout(connect, 2000);
  };
}

// Elapsed time of running boards moves between updates.
setInterval(() => {
  const now = performance.now();
  for (const tile of tiles.values()) {
    if (tile.running) tile.fields.elapsed.textContent = seconds(tile.seconds + (now - tile.shownAt) / 1000);
  }
}, 1000);

// A token given in the address went into a cookie with the page; it need not stay on the screen.
if (new URLSearchParams(location.search).has('token')) history.replaceState(null, '', location.pathname);
connect();
