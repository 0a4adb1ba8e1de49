// The page's XML-RPC client: writes a call, posts it to the daemon and reads
// the answer into plain values. Answers are read with the browser's XML
// parser and walked with a depth bound; text stays text.

const RPC_PATH = '/RPC2';
const TIMEOUT_MS = 2000;      // one whole answer, not per read
const MAX_DEPTH = 8;          // the answers nest four deep; anything deeper is refused

export class RpcError extends Error {}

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
export async function call(method, params = []) {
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
