// The trace: every package of the chosen registers over the last seconds,
// one lane each, scrolling with the daemon's receive times. Lines are drawn
// per pixel column from the lowest to the highest value in it, so that a
// value held for one package still shows; bits are drawn as steps.

import {RpcError, call} from './rpc.js';
import {$, BIT_COUNT, DOUBLE_COUNT, INT_COUNT, element, view} from './tables.js';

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

// Lets a click on a register, or the form, add it to the plot; starts asking
// for packages and drawing them.
export function startTrace() {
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
}
