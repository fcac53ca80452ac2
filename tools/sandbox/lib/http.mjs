// One HTTP listener per service, with the scenario's faults applied before the service answers,
// and the small readers and writers the services share.
import http from 'node:http';
import https from 'node:https';

const REASONS = { 400: 'Bad Request', 404: 'Not Found', 429: 'Too Many Requests', 500: 'Internal Server Error', 502: 'Bad Gateway', 503: 'Service Unavailable', 504: 'Gateway Time-out' };

// The fault of `service` that applies to this request: delays add up, the first answering fault wins.
export function pickFaults(ctx, service, entry = {}) {
  const now = ctx.clock.now();
  let delayMs = 0;
  let answer = null;
  for (const f of ctx.scenario.faults) {
    if (f.service !== service || f.drop || f.refuse || f.down || f.silent) continue;
    if (f.method !== undefined && f.method !== (entry.rpcMethod ?? entry.botMethod)) continue;
    if (f.params !== undefined && !paramsMatch(f.params, entry.rpcParams)) continue;
    if (f.transaction !== undefined && f.transaction !== entry.txKind) continue;
    if (f.mint !== undefined && !(entry.mints ?? []).includes(f.mint)) continue;
    if (f.from !== undefined && (now === null || now < f.from)) continue;
    if (f.until !== undefined && (now === null || now >= f.until)) continue;
    f.seen++;
    if (f.first !== undefined && f.seen > f.first) continue;
    if (f.every !== undefined && f.seen % f.every !== 0) continue;
    f.hits++;
    delayMs += f.delayMs ?? 0;
    if (!answer && (f.status !== undefined || f.hang || f.close || f.rpcError)) answer = f;
  }
  return { delayMs, answer };
}

// Does a call's params hold what a fault names? Every member named must be there with the same
// value (objects and lists compared member by member); null in the fault's list matches anything.
export function paramsMatch(wanted, got) {
  if (wanted === null) return true;
  if (Array.isArray(wanted)) return Array.isArray(got) && wanted.every((w, i) => paramsMatch(w, got[i]));
  if (typeof wanted === 'object') return got !== null && typeof got === 'object' && Object.entries(wanted).every(([k, w]) => paramsMatch(w, got[k]));
  return wanted === got;
}

// Ends a WebSocket as a drop fault says: a close frame with that code, or a TCP reset.
export function dropSocket(ws, kind) {
  if (kind === 'reset') {
    const s = ws._socket;
    if (s && typeof s.resetAndDestroy === 'function') s.resetAndDestroy();
    else ws.terminate();
    return;
  }
  const code = Number(kind.slice(5));
  ws.close(code, code === 1000 ? 'normal closure' : code === 1001 ? 'going away' : 'internal error');
}

// A proxy's error page, as nginx writes it in front of a node.
export function proxyErrorPage(status) {
  const title = `${status} ${REASONS[status] ?? 'Error'}`;
  return `<html>\r\n<head><title>${title}</title></head>\r\n<body>\r\n<center><h1>${title}</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n`;
}

export function defaultFaultBody(service, f) {
  const status = f.status;
  const reason = REASONS[status] ?? 'Error';
  if (service === 'telegram') {
    const body = { ok: false, error_code: status, description: status === 429 ? `Too Many Requests: retry after ${f.retryAfter ?? 1}` : reason };
    if (status === 429) body.parameters = { retry_after: f.retryAfter ?? 1 };
    return body;
  }
  if (service === 'rpc') return { jsonrpc: '2.0', error: { code: -32005, message: reason }, id: null };
  if (service === 'jito') return { jsonrpc: '2.0', error: { code: status === 429 ? -32097 : -32603, message: reason }, id: null };
  if (service === 'quote' || service === 'swap') return { error: reason, errorCode: status === 429 ? 'RATE_LIMITED' : 'INTERNAL_ERROR' };
  if (service === 'trade') return { errors: [reason] };
  return { error: reason };
}

export function json(body, status = 200) {
  return { status, body };
}

// A JSON body, or a form body, as an object; null when neither reads.
export function fields(entry) {
  const type = entry.headers['content-type'] ?? '';
  const text = entry.raw.trim();
  if (type.includes('json') || text.startsWith('{')) {
    try {
      const v = JSON.parse(text);
      return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
    } catch {
      return null;
    }
  }
  if (type.includes('x-www-form-urlencoded') || text.includes('=')) return Object.fromEntries(new URLSearchParams(text));
  return text === '' ? {} : null;
}

export function numberLike(v) {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && /^\s*-?\d+(\.\d+)?\s*$/.test(v)) return Number(v);
  return null;
}

export function boolLike(v) {
  if (v === true || v === 'true') return true;
  if (v === false || v === 'false') return false;
  return null;
}

// A plain HTTP server, or an HTTPS one when the sandbox was given a key and certificate.
export function makeServer(ctx, handler) {
  return ctx.tls ? https.createServer(ctx.tls, handler) : http.createServer(handler);
}

export function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(Buffer.concat(chunks)));
  });
}

export function send(res, { status = 200, body = '', type = 'application/json', headers = {} }) {
  if (res.writableEnded || res.destroyed) return;
  const payload = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(payload), ...headers });
  res.end(payload);
}

// A listener whose `route(req, url)` gives { service, prepare(entry), handle(entry) → answer } or
// null (404). Every request is recorded in ctx.state[service].requests before it is answered, with
// what `prepare` reads from it, so a request that a fault answers is recorded as fully as any other.
export class Listener {
  // `upgrade(req, socket, head)`: WebSocket handshakes on the same port, as a node's PubSub.
  constructor(ctx, name, route, { upgrade } = {}) {
    this.ctx = ctx;
    this.name = name;
    this.route = route;
    this.upgrade = upgrade ?? null;
    this.sockets = new Set();
    this.server = this.makeServer();
  }

  makeServer() {
    const server = makeServer(this.ctx, (req, res) => this.onRequest(req, res));
    server.keepAliveTimeout = 30_000;
    if (this.upgrade) server.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
    server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    return server;
  }

  async onRequest(req, res) {
    const ctx = this.ctx;
    const url = new URL(req.url, 'http://127.0.0.1');
    const raw = await readBody(req);
    const route = this.route(req, url);
    if (!route) {
      send(res, { status: 404, body: { error: `not served here: ${req.method} ${url.pathname}` } });
      return;
    }
    const entry = {
      at: ctx.clock.now(),
      wallMs: Date.now(),
      method: req.method,
      url: req.url,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: req.headers,
      raw: raw.toString('utf8'),
      status: null,
      fault: null,
    };
    if (route.prepare) route.prepare(entry);
    ctx.state[route.service].requests.push(entry);
    const { delayMs, answer } = pickFaults(ctx, route.service, entry);
    if (delayMs > 0) await ctx.sleep(delayMs);
    if (ctx.stopped) return;
    if (answer) {
      entry.fault = answer.index;
      ctx.log(route.service, `fault #${answer.index} on ${req.method} ${url.pathname}${entry.rpcMethod ? ` (${entry.rpcMethod})` : ''}`);
      if (answer.hang) return;
      if (answer.close) {
        req.socket.destroy();
        return;
      }
      if (answer.rpcError) {
        entry.status = 200;
        send(res, { body: { jsonrpc: '2.0', error: answer.rpcError, id: entry.rpcId ?? null } });
        return;
      }
      entry.status = answer.status;
      const headers = answer.retryAfter !== undefined ? { 'retry-after': String(answer.retryAfter) } : {};
      const body = answer.body ?? defaultFaultBody(route.service, answer);
      send(res, { status: answer.status, body, headers, type: typeof body === 'string' ? 'text/plain' : 'application/json' });
      return;
    }
    let out;
    try {
      out = await route.handle(entry);
    } catch (e) {
      out = { status: 500, body: { error: `sandbox: ${e.message}` } };
      ctx.log(route.service, `internal error: ${e.stack}`);
    }
    entry.status = out.status ?? 200;
    entry.answer = out.body;
    send(res, out);
  }

  listen(port) {
    return new Promise((resolve, reject) => {
      const onError = (e) => reject(e);
      this.server.once('error', onError);
      this.server.listen(port, '127.0.0.1', () => {
        this.server.off('error', onError);
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  // Unreachable: nothing listens on the port and open connections are cut.
  async goDown() {
    if (this.down) return;
    this.down = true;
    const old = this.server;
    await new Promise((r) => {
      old.close(() => r());
      for (const s of this.sockets) s.destroy();
    });
  }

  async comeBack() {
    if (!this.down || this.ctx.stopped) return;
    this.server = this.makeServer();
    await this.listen(this.port);
    this.down = false;
  }

  async stop() {
    if (this.down) return;
    await new Promise((r) => {
      this.server.close(() => r());
      for (const s of this.sockets) s.destroy();
    });
  }
}
