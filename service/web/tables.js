// What one refresh shows: the register grids and tables of both sides, the
// table of occupied inputs and the status tiles. The cells are built once,
// when the module loads; each refresh sets their text and marks what changed.

import {RpcError} from './rpc.js';

const HIGHLIGHT_MS = 1000;    // how long a changed value stays marked
export const BIT_COUNT = 128;
export const INT_COUNT = 48;
export const DOUBLE_COUNT = 48;
const INT_ROWS = 12;          // 48 integers in 4 column pairs
const DOUBLE_ROWS = 16;       // 48 doubles in 3 wider column pairs

const KIND_NAMES = ['bit', 'int', 'double'];
const CONNECTION_NAMES = ['not connected', 'connected', 'synchronising', 'paused'];
const CONFIG_NAMES = ['recipes not set up', 'recipes set up', 'recipe set-up failed'];

// A new element, with its class and text when given.
export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function buildBits(container, prefix) {
  const cells = [];
  for (let i = 0; i < BIT_COUNT; ++i) {
    const cell = element('div', 'bit off', String(i));
    cell.id = prefix + '-bit-' + i;
    cell.dataset.value = '0';
    container.appendChild(cell);
    cells.push(cell);
  }
  return cells;
}

// A table of `count` registers in `rows` rows of column pairs (index,
// value), filled column by column; inputs get an owner line under each value.
function buildTable(table, prefix, kind, count, rows, withOwners) {
  const head = element('thead');
  const headRow = element('tr');
  const columns = Math.ceil(count / rows);
  for (let c = 0; c < columns; ++c) {
    headRow.appendChild(element('th', 'idx', '#'));
    headRow.appendChild(element('th', 'val', 'value'));
  }
  head.appendChild(headRow);
  table.appendChild(head);
  const body = element('tbody');
  const cells = new Array(count);
  for (let r = 0; r < rows; ++r) {
    const row = element('tr');
    for (let c = 0; c < columns; ++c) {
      const index = c * rows + r;
      if (index >= count) continue;
      row.appendChild(element('td', 'idx', String(index)));
      const td = element('td', 'val');
      const value = element('span', 'v', '0');
      value.id = prefix + '-' + kind + '-' + index;
      td.appendChild(value);
      let owner = null;
      if (withOwners) {
        owner = element('span', 'o');
        owner.id = value.id + '-owner';
        td.appendChild(owner);
      }
      row.appendChild(td);
      cells[index] = {cell: td, value: value, owner: owner};
    }
    body.appendChild(row);
  }
  table.appendChild(body);
  return cells;
}

// The page's element with that id.
export const $ = (id) => document.getElementById(id);

// The cells of both sides, built once: the bits' cells, and for ints and
// doubles {cell, value, owner} (owner only on the input side).
export const view = {
  output: {
    bits: buildBits($('output-bits'), 'out'),
    ints: buildTable($('output-ints'), 'out', 'int', INT_COUNT, INT_ROWS, false),
    doubles: buildTable($('output-doubles'), 'out', 'double', DOUBLE_COUNT, DOUBLE_ROWS, false),
  },
  input: {
    bits: buildBits($('input-bits'), 'in'),
    ints: buildTable($('input-ints'), 'in', 'int', INT_COUNT, INT_ROWS, true),
    doubles: buildTable($('input-doubles'), 'in', 'double', DOUBLE_COUNT, DOUBLE_ROWS, true),
  },
};

// ---------------------------------------------------------------------------
// Showing values, marking what changed

const marked = new Map();  // element -> time its mark ends
let firstRender = true;

function mark(node, now) {
  if (firstRender) return;
  node.classList.add('changed');
  marked.set(node, now + HIGHLIGHT_MS);
}

// Takes the mark off the values whose time as changed is over.
export function unmarkExpired(now) {
  for (const [node, until] of marked) {
    if (until <= now) {
      node.classList.remove('changed');
      marked.delete(node);
    }
  }
}

function setText(node, text, now, markNode) {
  if (node.textContent === text) return;
  node.textContent = text;
  mark(markNode || node, now);
}

function setBit(cell, on, now) {
  const value = on ? '1' : '0';
  if (cell.dataset.value === value) return;
  cell.dataset.value = value;
  cell.classList.toggle('on', on);
  cell.classList.toggle('off', !on);
  mark(cell, now);
}

function inRange(ranges, kind, index) {
  if (!ranges) return false;
  const bounds = {bit: ['bitFirst', 'bitLast'], int: ['intFirst', 'intLast'],
                  double: ['dblFirst', 'dblLast']}[kind];
  return index >= ranges[bounds[0]] && index <= ranges[bounds[1]];
}

function checkLength(list, count, what) {
  if (!Array.isArray(list) || list.length !== count) {
    throw new RpcError('unexpected answer: ' + what + ' is not a list of ' + count);
  }
}

function showSide(side, cells, now, ranges, owners) {
  checkLength(side.bits, BIT_COUNT, 'bits');
  checkLength(side.ints, INT_COUNT, 'ints');
  checkLength(side.doubles, DOUBLE_COUNT, 'doubles');
  side.bits.forEach((on, i) => {
    setBit(cells.bits[i], on === true, now);
    if (owners) {
      const owner = owners.get('bit/' + i);
      cells.bits[i].classList.toggle('held', owner !== undefined);
      cells.bits[i].classList.toggle('idle', !inRange(ranges, 'bit', i));
      cells.bits[i].title = 'input bit ' + i + (owner !== undefined ? ', held by ' + owner : '');
    } else {
      cells.bits[i].title = 'output bit ' + i;
    }
  });
  // A double register holding NaN or an infinity arrives as the string
  // "NaN", "Infinity" or "-Infinity" and is shown as that text.
  const showNumbers = (values, kind, list) => {
    values.forEach((v, i) => {
      const entry = list[i];
      const text = String(v);
      setText(entry.value, text, now, entry.cell);
      let title = text;
      if (entry.owner) {
        const owner = owners.get(kind + '/' + i);
        setText(entry.owner, owner !== undefined ? owner : '', now, entry.cell);
        entry.cell.classList.toggle('held', owner !== undefined);
        entry.cell.classList.toggle('idle', !inRange(ranges, kind, i));
        if (owner !== undefined) title += ', held by ' + owner;
      }
      if (entry.cell.title !== title) entry.cell.title = title;
    });
  };
  showNumbers(side.ints, 'int', cells.ints);
  showNumbers(side.doubles, 'double', cells.doubles);
}

let ownerRowsKey = null;

function showOwners(list, input) {
  const key = JSON.stringify(list);
  if (key === ownerRowsKey) {
    // Same holders: only the values may have changed.
    list.forEach((o, row) => {
      const valueCell = $('owners-body').rows[row].cells[3];
      valueCell.textContent = ownedValue(o, input);
    });
    return;
  }
  ownerRowsKey = key;
  const body = $('owners-body');
  const rows = list.map((o) => {
    const tr = element('tr');
    tr.appendChild(element('td', null, KIND_NAMES[o.type] || String(o.type)));
    tr.appendChild(element('td', null, String(o.index)));
    tr.appendChild(element('td', 'owner', o.owner));
    tr.appendChild(element('td', 'num', ownedValue(o, input)));
    return tr;
  });
  body.replaceChildren(...rows);
  $('owners-empty').hidden = list.length > 0;
}

function ownedValue(o, input) {
  const list = [input.bits, input.ints, input.doubles][o.type];
  if (!list || o.index < 0 || o.index >= list.length) return '';
  const v = list[o.index];
  return typeof v === 'boolean' ? (v ? '1' : '0') : String(v);
}

function formatAge(ms) {
  if (ms < 10000) return ms + ' ms';
  return formatDuration(Math.floor(ms / 1000));
}

function formatDuration(seconds) {
  if (seconds < 60) return seconds + ' s';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return minutes + ' min ' + (seconds % 60) + ' s';
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return hours + ' h ' + (minutes % 60) + ' min';
  return Math.floor(hours / 24) + ' d ' + (hours % 24) + ' h';
}

// The link in words, as the daemon says it in "linkState"; worked out from
// the states for a daemon that does not say it. "up" only while packages
// are exchanged, which needs the ranges a client sets.
function linkState(status) {
  if (typeof status.linkState === 'string') return status.linkState;
  if (status.linkUp !== true) return 'down';
  if (status.rangesSet !== true) return 'connected, waiting for ranges';
  if (status.configState === 2) return 'connected, configuration refused';
  if (status.connectionState === 2) return 'up';
  if (status.connectionState === 3) return 'paused';
  return 'connected, starting';
}

// The link's tile: its word, the line under it, and its colour (kind: up,
// down, wait or unknown).
export function showLinkTile(big, small, kind, now) {
  setText($('st-link'), big, now);
  setText($('st-state'), small, now);
  for (const name of ['up', 'down', 'wait', 'unknown']) $('tile-link').classList.toggle(name, name === kind);
}

// Where the link goes, and, while it does not work, why and whether the
// daemon tries again; nothing from a daemon that does not report it.
function showLinkProblem(status, now) {
  const controller = typeof status.controller === 'string' ? status.controller : '';
  setText($('st-controller'), controller ? 'controller ' + controller : '', now);
  const skipped = Number(status.outputPackagesSkipped);
  $('st-skipped').textContent = skipped > 0 ? ' · ' + skipped + ' read, not answered' : '';
  const error = typeof status.lastLinkError === 'string' ? status.lastLinkError : '';
  const notice = $('link-problem');
  if (!error && status.retrying !== true) {
    notice.hidden = true;
    return;
  }
  let text = 'Robot link: ' + (error || 'not connected') + '.';
  if (status.retrying === true) {
    const ms = Number(status.retryInMs);
    text += ' The daemon connects to ' + (controller || 'the controller') + ' again' +
        (ms > 0 ? ' in ' + (ms / 1000).toFixed(1) + ' s.' : ' now.');
  }
  notice.textContent = text;
  notice.hidden = false;
}

function showStatus(status, now) {
  const state = linkState(status);
  const names = (CONNECTION_NAMES[status.connectionState] || 'state ' + status.connectionState) + ', ' +
      (CONFIG_NAMES[status.configState] || 'state ' + status.configState);
  if (state === 'up' || state === 'down') {
    showLinkTile(state.toUpperCase(), names, state, now);
  } else if (state === 'paused') {
    showLinkTile('PAUSED', names, 'wait', now);
  } else {
    showLinkTile('CONNECTED', state.replace(/^connected, /, ''), 'wait', now);
  }
  // Rate, age and package counts change with every package: not marked.
  $('st-rate').textContent = Number(status.streamRateHz).toFixed(1) + ' Hz';
  const age = Number(status.msSinceLastOutput);
  $('st-age').textContent = age < 0 ? '–' : formatAge(age);
  $('st-age-note').textContent = age < 0 ? 'no output package yet' : 'ago';
  setText($('st-losses'), String(status.linkLosses), now);
  setText($('st-reconnections'), String(status.reconnections), now);
  $('st-out').textContent = String(status.outputPackages);
  $('st-in').textContent = String(status.inputPackages);
  setText($('st-refused'), String(status.requestsRefused), now);
  $('st-uptime').textContent = formatDuration(status.uptimeSeconds);
  const r = status.rangesSet ? status.ranges : null;
  setText($('st-ranges'), r ? 'bits ' + r.bitFirst + '–' + r.bitLast + '\nints ' + r.intFirst + '–' +
      r.intLast + '\ndoubles ' + r.dblFirst + '–' + r.dblLast : 'not set', now);
  $('ranges-unset').hidden = status.rangesSet === true;
  showLinkProblem(status, now);
  return r;
}

// Shows one refresh's two answers; throws RpcError when one lacks a member
// or a list of registers is not of its kind's length.
export function show(status, image, now) {
  if (!status || !image || !image.input || !image.output || !Array.isArray(image.owners)) {
    throw new RpcError('unexpected answer: missing members');
  }
  const ranges = showStatus(status, now);
  const owners = new Map();
  for (const o of image.owners) owners.set(KIND_NAMES[o.type] + '/' + o.index, o.owner);
  showSide(image.output, view.output, now, null, null);
  showSide(image.input, view.input, now, ranges, owners);
  showOwners(image.owners, image.input);
  firstRender = false;
}
