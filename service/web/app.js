// The bridge's live status page. Every refresh asks the daemon for two things
// over XML-RPC, "getBridgeStatus" and "getRegisterImage", and shows them; the
// trace asks "getTrace" for every package of the registers it plots. The
// page only reads: it calls no method that changes anything.
//
// Everything the daemon sends is shown as text (textContent, title), never
// parsed as markup, so an owner name such as <img src=x> shows as those
// characters. Doubles are shown exactly as the daemon wrote them.
'use strict';

(function () {
  const RPC_PATH = '/RPC2';
  const REFRESH_MS = 250;       // a refresh starts this long after the last one started
  const TIMEOUT_MS = 2000;      // one whole answer, not per read
  const HIGHLIGHT_MS = 1000;    // how long a changed value stays marked
  const MAX_DEPTH = 8;          // the answers nest four deep; anything deeper is refused
  const BIT_COUNT = 128;
  const INT_COUNT = 48;
  const DOUBLE_COUNT = 48;
  const INT_ROWS = 12;          // 48 integers in 4 column pairs
  const DOUBLE_ROWS = 16;       // 48 doubles in 3 wider column pairs

  const KIND_NAMES = ['bit', 'int', 'double'];
  const CONNECTION_NAMES = ['not connected', 'connected', 'synchronising', 'paused'];
  const CONFIG_NAMES = ['recipes not set up', 'recipes set up', 'recipe set-up failed'];

  // ---------------------------------------------------------------------------
  // XML-RPC client

  class RpcError extends Error {}

  function escapeXml(text) {
    return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }

  // A parameter: integers as i8, strings, and arrays of them.
  function writeValue(v) {
    if (Array.isArray(v)) return '<value><array><data>' + v.map(writeValue).join('') + '</data></array></value>';
    if (typeof v === 'number') return '<value><i8>' + Math.trunc(v) + '</i8></value>';
    return '<value><string>' + escapeXml(v) + '</string></value>';
  }

  function methodCall(name, params) {
    return '<?xml version="1.0"?><methodCall><methodName>' + name + '</methodName><params>' +
        params.map((p) => '<param>' + writeValue(p) + '</param>').join('') + '</params></methodCall>';
  }

  function elementChildren(node) {
    return Array.prototype.filter.call(node.childNodes, (n) => n.nodeType === Node.ELEMENT_NODE);
  }

  function onlyChild(node, name) {
    const children = elementChildren(node);
    if (children.length !== 1 || (name && children[0].nodeName !== name)) {
      throw new RpcError('unexpected answer: <' + node.nodeName + '> does not hold one <' + name + '>');
    }
    return children[0];
  }

  // One <value> as a JavaScript value: numbers and booleans as such, doubles
  // and strings as their text, structs as objects without a prototype, arrays
  // as arrays.
  function readValue(valueNode, depth) {
    if (depth > MAX_DEPTH) throw new RpcError('answer nested too deeply');
    const children = elementChildren(valueNode);
    if (children.length === 0) return valueNode.textContent;  // a bare string
    if (children.length !== 1) throw new RpcError('unexpected answer: a value with several types');
    const typed = children[0];
    const text = typed.textContent.trim();
    switch (typed.nodeName) {
      case 'int':
      case 'i4':
      case 'i8': {
        if (!/^[+-]?\d+$/.test(text)) throw new RpcError('unexpected answer: integer ' + text);
        return Number(text);
      }
      case 'boolean':
        if (text !== '0' && text !== '1') throw new RpcError('unexpected answer: boolean ' + text);
        return text === '1';
      case 'double':
        return text;
      case 'string':
        return typed.textContent;
      case 'nil':
        return null;
      case 'struct': {
        const object = Object.create(null);
        for (const member of elementChildren(typed)) {
          if (member.nodeName !== 'member') continue;
          const nameNode = member.getElementsByTagName('name')[0];
          const memberValue = member.getElementsByTagName('value')[0];
          if (!nameNode || !memberValue) throw new RpcError('unexpected answer: incomplete member');
          object[nameNode.textContent] = readValue(memberValue, depth + 1);
        }
        return object;
      }
      case 'array': {
        const data = onlyChild(typed, 'data');
        return elementChildren(data).map((v) => readValue(v, depth + 1));
      }
      default:
        throw new RpcError('unexpected answer: type <' + typed.nodeName + '>');
    }
  }

  function readResponse(text) {
    const doc = new DOMParser().parseFromString(text, 'application/xml');
    if (doc.getElementsByTagName('parsererror').length > 0) throw new RpcError('unreadable answer');
    const root = doc.documentElement;
    if (root.nodeName !== 'methodResponse') throw new RpcError('unexpected answer: ' + root.nodeName);
    const body = onlyChild(root);
    if (body.nodeName === 'fault') {
      const fault = readValue(onlyChild(body, 'value'), 0);
      throw new RpcError('fault ' + fault.faultCode + ': ' + fault.faultString);
    }
    if (body.nodeName !== 'params') throw new RpcError('unexpected answer: ' + body.nodeName);
    return readValue(onlyChild(onlyChild(body, 'param'), 'value'), 0);
  }

  // Calls a method. Rejects with RpcError when the daemon answered something
  // else than a value, and with another error when it could not be reached in
  // time.
  async function call(method, params = []) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
    try {
      const response = await fetch(RPC_PATH, {
        method: 'POST',
        headers: {'Content-Type': 'text/xml'},
        body: methodCall(method, params),
        cache: 'no-store',
        signal: controller.signal,
      });
      if (!response.ok) throw new RpcError('HTTP status ' + response.status);
      return readResponse(await response.text());
    } finally {
      clearTimeout(timer);
    }
  }

  // ---------------------------------------------------------------------------
  // Building the page's cells once

  function element(tag, className, text) {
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

  const $ = (id) => document.getElementById(id);

  const view = {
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

  function unmarkExpired(now) {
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

  function showLinkTile(big, small, kind, now) {
    setText($('st-link'), big, now);
    setText($('st-state'), small, now);
    for (const name of ['up', 'down', 'wait', 'unknown']) $('tile-link').classList.toggle(name, name === kind);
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
    return r;
  }

  function show(status, image, now) {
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

  // ---------------------------------------------------------------------------
  // The refresh loop

  let lastGood = null;

  function clock(time) {
    return new Date(time).toLocaleTimeString([], {hour12: false});
  }

  function showReachable(now) {
    lastGood = now;
    $('unreachable').hidden = true;
    document.body.classList.remove('stale');
    $('refreshed').textContent = 'live · ' + clock(now);
  }

  function showUnreachable(error) {
    const notice = $('unreachable');
    let text;
    if (error instanceof RpcError) {
      text = 'The daemon answered, but not as expected (' + error.message + ').';
    } else {
      text = 'The daemon cannot be reached at ' + location.host + '. It may be stopped or the ' +
          'network may be down; the page keeps trying.';
    }
    if (lastGood !== null) text += ' The values below are from ' + clock(lastGood) + '.';
    notice.textContent = text;
    notice.hidden = false;
    document.body.classList.add('stale');
    // What the link does is not known while the daemon does not answer.
    showLinkTile('UNKNOWN', 'the daemon does not answer', 'unknown', Date.now());
    $('refreshed').textContent = 'not reachable';
  }

  async function refresh() {
    const started = Date.now();
    try {
      const [status, image] = await Promise.all([call('getBridgeStatus'), call('getRegisterImage')]);
      const now = Date.now();
      unmarkExpired(now);
      show(status, image, now);
      showReachable(now);
    } catch (error) {
      unmarkExpired(Date.now());
      showUnreachable(error);
    }
    setTimeout(refresh, Math.max(0, REFRESH_MS - (Date.now() - started)));
  }

  // ---------------------------------------------------------------------------
  // The trace: every package of the chosen registers over the last seconds,
  // one lane each, scrolling with the daemon's receive times. Lines are drawn
  // per pixel column from the lowest to the highest value in it, so that a
  // value held for one package still shows; bits are drawn as steps.

  const TRACE_POLL_MS = 100;         // one "getTrace" call this often while plotting
  const TRACE_RETRY_MS = 1000;       // after a failed call
  const TRACE_WINDOW_US = 10e6;      // the chart spans 10 s
  const TRACE_CAPACITY = 6000;       // packages kept: 10 s at 500 Hz and some
  const TRACE_MAX_REGISTERS = 8;
  // Each lane: a strip for the register's name and value on top, the plot
  // below it; the scale's highest and lowest values sit in a gutter on the
  // right. No line is drawn in the strip or the gutter, so the data never
  // covers a label.
  const TRACE_LANE_PX = 64;
  const TRACE_LABEL_PX = 16;
  const TRACE_SCALE_PX = 84;
  const TRACE_AXIS_PX = 18;
  const TRACE_FRAME_MS = 40;         // drawn at most 25 times a second
  const TRACE_COLORS = ['#2f6fdb', '#d9480f', '#1f9d55', '#9c36b5', '#c92a2a', '#0c8599', '#e8590c', '#5c940d'];
  const KIND_COUNTS = {bit: BIT_COUNT, int: INT_COUNT, double: DOUBLE_COUNT};

  const trace = {
    names: [],         // plotted registers, "out.int.3"
    generation: 0,     // bumped when the names change; late answers are dropped
    seq: 0,            // the last package held, 0 before the first
    after: -1,         // the package to ask after; -1 until the daemon's bounds are known
    times: new Float64Array(TRACE_CAPACITY),
    values: [],        // one Float64Array per name; NaN breaks a line after a gap
    start: 0,
    length: 0,
    lastTimeUs: 0,     // receive time of the newest package
    lastArrival: 0,    // performance.now() when it arrived here
    lastDrawn: 0,
  };
  const canvas = $('trace-canvas');

  function traceCell(name) {
    const [direction, kind, index] = name.split('.');
    const side = view[direction === 'out' ? 'output' : 'input'];
    if (kind === 'bit') return side.bits[Number(index)];
    return side[kind + 's'][Number(index)].cell;
  }

  function setTraced(names) {
    for (const name of trace.names) traceCell(name).classList.remove('traced');
    trace.names = names;
    trace.generation += 1;
    trace.seq = 0;
    trace.after = -1;
    trace.start = 0;
    trace.length = 0;
    trace.values = names.map(() => new Float64Array(TRACE_CAPACITY));
    for (const name of names) traceCell(name).classList.add('traced');
    const legend = $('trace-legend');
    legend.replaceChildren(...names.map((name, i) => {
      const item = element('li', null);
      item.style.borderLeftColor = TRACE_COLORS[i % TRACE_COLORS.length];
      item.appendChild(element('span', null, name));
      const remove = element('button', null, '×');
      remove.type = 'button';
      remove.title = 'remove ' + name;
      remove.addEventListener('click', () => toggleTrace(name));
      item.appendChild(remove);
      return item;
    }));
    canvas.hidden = names.length === 0;
    canvas.dataset.registers = names.join(' ');
    canvas.dataset.lastSeq = '0';
    $('trace-note').textContent = names.length === 0 ?
        'Click a register below, or add one here, to plot it.' :
        names.length >= TRACE_MAX_REGISTERS ? 'At most ' + TRACE_MAX_REGISTERS + ' registers.' :
        'Click a plotted register again to remove it.';
  }

  function toggleTrace(name) {
    if (trace.names.includes(name)) {
      setTraced(trace.names.filter((n) => n !== name));
    } else if (trace.names.length < TRACE_MAX_REGISTERS) {
      setTraced(trace.names.concat([name]));
    }
  }

  function pushPackage(timeUs, row) {
    let slot;
    if (trace.length < TRACE_CAPACITY) {
      slot = (trace.start + trace.length) % TRACE_CAPACITY;
      trace.length += 1;
    } else {
      slot = trace.start;
      trace.start = (trace.start + 1) % TRACE_CAPACITY;
    }
    trace.times[slot] = timeUs;
    for (let r = 0; r < row.length; ++r) trace.values[r][slot] = row[r];
  }

  function plotValue(v) {
    if (typeof v === 'boolean') return v ? 1 : 0;
    return Number(v);  // doubles arrive as the daemon's text
  }

  function takeTrace(answer) {
    if (!answer || !Array.isArray(answer.seq) || !Array.isArray(answer.timeUs) ||
        !Array.isArray(answer.values) || answer.values.length !== trace.names.length) {
      throw new RpcError('unexpected answer: getTrace');
    }
    for (let i = 0; i < answer.seq.length; ++i) {
      const seq = answer.seq[i];
      const timeUs = answer.timeUs[i];
      // A package missed: the lines break rather than join across the gap.
      if (trace.seq !== 0 && seq !== trace.seq + 1) pushPackage(timeUs, trace.names.map(() => NaN));
      pushPackage(timeUs, answer.values.map((column) => plotValue(column[i])));
      trace.seq = seq;
      trace.after = seq;
      trace.lastTimeUs = timeUs;
      trace.lastArrival = performance.now();
    }
    canvas.dataset.lastSeq = String(trace.seq);
  }

  async function pollTrace() {
    const started = Date.now();
    let wait = TRACE_POLL_MS;
    if (trace.names.length > 0 && !document.hidden) {
      const generation = trace.generation;
      const names = trace.names;
      try {
        if (trace.after < 0) {
          // Start with what the daemon still holds of the window.
          const bounds = await call('getTrace', [0, names, 0]);
          if (generation !== trace.generation) return setTimeout(pollTrace, 0);
          trace.after = Math.max(0, Number(bounds.newest) - TRACE_CAPACITY, Number(bounds.oldest) - 1);
        }
        const answer = await call('getTrace', [trace.after, names]);
        if (generation === trace.generation && Number(answer.newest) < trace.after) {
          setTraced(trace.names);  // the daemon started anew: so does the trace
          wait = 0;
        } else if (generation === trace.generation) {
          takeTrace(answer);
          if (trace.after < Number(answer.newest)) wait = 0;  // more is waiting
        }
      } catch (error) {
        wait = TRACE_RETRY_MS;  // the status line reports an unreachable daemon
      }
    }
    setTimeout(pollTrace, Math.max(0, wait - (Date.now() - started)));
  }

  function formatTraceValue(name, v) {
    if (Number.isNaN(v)) return '–';
    return name.split('.')[1] === 'double' ? String(v) : String(Math.round(v));
  }

  function drawTrace(frameTime) {
    requestAnimationFrame(drawTrace);
    if (canvas.hidden || document.hidden || frameTime - trace.lastDrawn < TRACE_FRAME_MS) return;
    trace.lastDrawn = frameTime;
    const ratio = window.devicePixelRatio || 1;
    const cssWidth = canvas.clientWidth;
    const cssHeight = trace.names.length * TRACE_LANE_PX + TRACE_AXIS_PX;
    if (canvas.width !== Math.round(cssWidth * ratio) || canvas.height !== Math.round(cssHeight * ratio)) {
      canvas.width = Math.round(cssWidth * ratio);
      canvas.height = Math.round(cssHeight * ratio);
      canvas.style.height = cssHeight + 'px';
    }
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, cssWidth, cssHeight);
    // The right edge follows the newest package's time, running on between
    // answers so that the lines scroll smoothly, but not far past it.
    const sinceArrival = Math.min(performance.now() - trace.lastArrival, 2 * TRACE_POLL_MS);
    const rightUs = trace.lastTimeUs + sinceArrival * 1000;
    const leftUs = rightUs - TRACE_WINDOW_US;
    const plotWidth = Math.max(cssWidth - TRACE_SCALE_PX, 1);
    const xOf = (t) => (t - leftUs) / TRACE_WINDOW_US * plotWidth;
    canvas.dataset.plotWidth = String(plotWidth);
    canvas.dataset.lanePx = String(TRACE_LANE_PX);
    canvas.dataset.labelPx = String(TRACE_LABEL_PX);

    g.font = '11px ' + getComputedStyle(document.body).getPropertyValue('--mono');
    g.strokeStyle = '#e4e7ec';
    g.fillStyle = '#667085';
    g.lineWidth = 1;
    for (let s = 0; s <= 10; ++s) {
      const x = Math.round(plotWidth - s * plotWidth / 10) + 0.5;
      g.beginPath();
      g.moveTo(x, 0);
      g.lineTo(x, cssHeight - TRACE_AXIS_PX);
      g.stroke();
      g.fillText(s === 0 ? '0 s' : '−' + s + ' s', Math.min(x + 3, plotWidth - 24), cssHeight - 5);
    }

    const labelEnds = [];
    trace.names.forEach((name, r) => {
      const values = trace.values[r];
      const step = name.split('.')[1] === 'bit';
      const top = r * TRACE_LANE_PX;
      let low = Infinity;
      let high = -Infinity;
      let last = NaN;
      for (let k = 0; k < trace.length; ++k) {
        const slot = (trace.start + k) % TRACE_CAPACITY;
        if (trace.times[slot] < leftUs) continue;
        const v = values[slot];
        if (Number.isNaN(v)) continue;
        if (v < low) low = v;
        if (v > high) high = v;
        last = v;
      }
      if (step || low === Infinity) {
        low = 0;
        high = 1;
      } else if (low === high) {
        low -= 1;
        high += 1;
      }
      // The plot's band: below the label strip, above the lane's bottom line.
      const bandTop = top + TRACE_LABEL_PX + 3;
      const bandHeight = TRACE_LANE_PX - TRACE_LABEL_PX - 8;
      const yOf = (v) => bandTop + (1 - (v - low) / (high - low)) * bandHeight;
      g.strokeStyle = '#d9dde3';
      g.beginPath();
      g.moveTo(0, top + TRACE_LANE_PX - 0.5);
      g.lineTo(cssWidth, top + TRACE_LANE_PX - 0.5);
      g.stroke();

      // One pixel column at a time: first, lowest, highest and last value.
      const color = TRACE_COLORS[r % TRACE_COLORS.length];
      g.strokeStyle = color;
      g.lineWidth = 1.5;
      g.beginPath();
      let column = null;
      let open = false;
      let previousY = 0;
      const flush = () => {
        if (column === null) return;
        const ys = [column.first, column.min, column.max, column.last].map(yOf);
        if (!open) {
          g.moveTo(column.x, ys[0]);
          open = true;
        } else if (step) {
          g.lineTo(column.x, previousY);
        }
        for (const y of ys) g.lineTo(column.x, y);
        previousY = ys[3];
      };
      for (let k = 0; k < trace.length; ++k) {
        const slot = (trace.start + k) % TRACE_CAPACITY;
        const t = trace.times[slot];
        if (t < leftUs) continue;
        const v = values[slot];
        if (Number.isNaN(v)) {
          flush();
          column = null;
          open = false;
          continue;
        }
        const x = Math.round(xOf(t));
        if (column !== null && column.x === x) {
          if (v < column.min) column.min = v;
          if (v > column.max) column.max = v;
          column.last = v;
        } else {
          flush();
          column = {x: x, first: v, min: v, max: v, last: v};
        }
      }
      flush();
      if (open && step) g.lineTo(plotWidth, previousY);
      g.stroke();

      g.fillStyle = color;
      const label = name + ' = ' + formatTraceValue(name, last);
      g.fillText(label, 6, top + TRACE_LABEL_PX - 4);
      labelEnds.push(Math.ceil(6 + g.measureText(label).width));
      // The scale beside the plot, level with its top and bottom: 1 and 0
      // for bits, the highest and lowest value shown for numbers.
      g.fillStyle = '#667085';
      const scale = (v) => (step ? String(v) : String(+v.toPrecision(6)));
      g.fillText(scale(high), plotWidth + 6, bandTop + 4, TRACE_SCALE_PX - 8);
      g.fillText(scale(low), plotWidth + 6, bandTop + bandHeight + 4, TRACE_SCALE_PX - 8);
    });
    canvas.dataset.labelEnds = labelEnds.join(' ');
  }

  for (const [direction, side] of [['out', view.output], ['in', view.input]]) {
    side.bits.forEach((cell, i) => cell.addEventListener('click', () => toggleTrace(direction + '.bit.' + i)));
    side.ints.forEach((entry, i) => entry.cell.addEventListener('click', () => toggleTrace(direction + '.int.' + i)));
    side.doubles.forEach((entry, i) =>
      entry.cell.addEventListener('click', () => toggleTrace(direction + '.double.' + i)));
  }
  $('trace-kind').addEventListener('change', () => {
    $('trace-index').max = String(KIND_COUNTS[$('trace-kind').value] - 1);
  });
  $('trace-add').addEventListener('submit', (event) => {
    event.preventDefault();
    const kind = $('trace-kind').value;
    const index = Number($('trace-index').value);
    if (!Number.isInteger(index) || index < 0 || index >= KIND_COUNTS[kind]) return;
    const name = $('trace-dir').value + '.' + kind + '.' + index;
    if (!trace.names.includes(name)) toggleTrace(name);
  });
  setTraced([]);
  pollTrace();
  requestAnimationFrame(drawTrace);

  $('host').textContent = location.host;
  refresh();
})();
