// Local stand-ins for the services the engine talks to, on 127.0.0.1.
import http from 'node:http';
import { WebSocketServer } from 'ws';

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// The new-token stream: accepts connections, records what clients send.
export class FakeStream {
  constructor() {
    this.connections = [];
    this.received = [];
    this.closes = [];
  }

  async start() {
    this.http = http.createServer();
    this.wss = new WebSocketServer({ server: this.http, path: '/api/data' });
    this.wss.on('connection', (socket) => {
      this.connections.push(socket);
      socket.on('message', (data) => {
        this.received.push(data.toString());
        if (this.onSubscribe) this.onSubscribe(socket);
      });
      socket.on('close', (code) => this.closes.push(code));
    });
    this.port = await listen(this.http);
    this.url = `ws://127.0.0.1:${this.port}/api/data`;
    return this;
  }

  get current() {
    return this.connections[this.connections.length - 1];
  }

  send(value) {
    this.current.send(typeof value === 'string' ? value : JSON.stringify(value));
  }

  async waitForConnections(n, timeoutMs = 10000) {
    const start = Date.now();
    while (this.connections.length < n || this.received.length < n) {
      if (Date.now() - start > timeoutMs) throw new Error(`stream: expected ${n} subscriptions, saw ${this.received.length}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async stop() {
    for (const c of this.connections) c.terminate();
    this.wss.close();
    await new Promise((r) => this.http.close(r));
  }
}

// A JSON/form HTTP service whose answers the test sets per path.
export class FakeHttp {
  constructor(handler) {
    this.requests = [];
    this.handler = handler ?? (() => ({ status: 200, body: '{}' }));
  }

  async start() {
    this.server = http.createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => { body += d; });
      req.on('end', async () => {
        const entry = { method: req.method, url: req.url, headers: req.headers, body, at: Date.now() };
        this.requests.push(entry);
        const answer = await this.handler(entry);
        if (answer === null) return; // leave the request hanging
        res.writeHead(answer.status ?? 200, { 'content-type': answer.type ?? 'application/json' });
        res.end(typeof answer.body === 'string' || Buffer.isBuffer(answer.body) ? answer.body : JSON.stringify(answer.body ?? {}));
      });
    });
    this.port = await listen(this.server);
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  async waitForRequests(n, timeoutMs = 10000) {
    const start = Date.now();
    while (this.requests.length < n) {
      if (Date.now() - start > timeoutMs) throw new Error(`http: expected ${n} requests, saw ${this.requests.length}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async stop() {
    this.server.closeAllConnections?.();
    await new Promise((r) => this.server.close(r));
  }
}

// Telegram's sendMessage: records the form fields of every notice.
export function telegramHandler(state = {}) {
  return (req) => {
    const fields = Object.fromEntries(new URLSearchParams(req.body));
    req.fields = fields;
    if (state.rateLimitFirst && state.rateLimitFirst > 0) {
      state.rateLimitFirst--;
      return { status: 429, body: { ok: false, error_code: 429, description: 'Too Many Requests', parameters: { retry_after: state.retryAfter ?? 1 } } };
    }
    return { status: 200, body: { ok: true, result: {} } };
  };
}

// An address where nothing listens.
export async function deadAddress() {
  const server = http.createServer();
  const port = await listen(server);
  await new Promise((r) => server.close(r));
  return `127.0.0.1:${port}`;
}
