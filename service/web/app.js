// The bridge's live status page. Every refresh asks the daemon for two things
// over XML-RPC, "getBridgeStatus" and "getRegisterImage", and shows them; the
// trace asks "getTrace" for every package of the registers it plots. The
// page only reads: it calls no method that changes anything.
//
// Everything the daemon sends is shown as text (textContent, title), never
// parsed as markup, so an owner name such as <img src=x> shows as those
// characters. Doubles are shown exactly as the daemon wrote them.

import {RpcError, call} from './rpc.js';
import {$, show, showLinkTile, unmarkExpired} from './tables.js';
import {startTrace} from './trace.js';

const REFRESH_MS = 250;       // a refresh starts this long after the last one started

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

startTrace();

$('host').textContent = location.host;
refresh();
