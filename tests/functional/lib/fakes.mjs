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

// DexScreener's token endpoint. `plan(mint, attempt)` gives the pairs listed for a mint
// at its n-th look-up (or nothing); a request may carry several comma-separated mints.
export function dexScreenerHandler(plan = () => null, { extraPairs = [], delayMs = () => 0 } = {}) {
  const attempts = new Map();
  const handler = async (req) => {
    const m = /\/latest\/dex\/tokens\/([^?]*)/.exec(req.url);
    const mints = m ? m[1].split(',').map(decodeURIComponent) : [];
    req.mints = mints;
    const pairs = [];
    for (const mint of mints) {
      const n = (attempts.get(mint) ?? 0) + 1;
      attempts.set(mint, n);
      pairs.push(...(plan(mint, n) ?? []));
    }
    const wait = Math.max(0, ...mints.map((mint) => delayMs(mint, attempts.get(mint))));
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    if (pairs.length === 0) return { status: 200, body: { schemaVersion: '1.0.0', pairs: null } };
    return { status: 200, body: { schemaVersion: '1.0.0', pairs: [...pairs, ...extraPairs] } };
  };
  handler.attempts = attempts;
  return handler;
}

// A DexScreener pair of `mint` with the given figures (the worked example by default).
export function dexPair(mint, { liquidity = 25000, m5 = 15000, h24 = 250000, buys = 40, sells = 12, ...rest } = {}) {
  return {
    chainId: 'solana', dexId: 'pumpswap', pairAddress: `pair-${mint.slice(0, 6)}-${liquidity}`,
    baseToken: { address: mint, name: 'Coin', symbol: 'COIN' },
    quoteToken: { address: 'So11111111111111111111111111111111111111112', name: 'Wrapped SOL', symbol: 'SOL' },
    priceNative: '0.0000001', priceUsd: '0.00002',
    txns: { m5: { buys, sells }, h1: { buys, sells }, h24: { buys, sells } },
    volume: { m5, h1: m5, h6: m5, h24 },
    liquidity: { usd: liquidity, base: 1, quote: 1 },
    fdv: 20000, marketCap: 20000, pairCreatedAt: Date.now(),
    ...rest,
  };
}

// A Solana JSON-RPC node whose getAccountInfo answers from `accounts` (address -> value,
// null or absent for no account). Other methods answer with a JSON-RPC error.
export function solanaRpcHandler(accounts = {}) {
  return (req) => {
    let call;
    try { call = JSON.parse(req.body); } catch { return { status: 400, body: 'bad request' }; }
    req.call = call;
    if (call.method === 'getAccountInfo') {
      return { status: 200, body: { jsonrpc: '2.0', id: call.id, result: { context: { slot: 1 }, value: accounts[call.params?.[0]] ?? null } } };
    }
    return { status: 200, body: { jsonrpc: '2.0', id: call.id, error: { code: -32601, message: 'Method not found' } } };
  };
}

// The jsonParsed account value of a token mint, with or without a freeze authority.
export function mintAccount(freezeAuthority = null) {
  return {
    data: {
      program: 'spl-token',
      parsed: { type: 'mint', info: { mintAuthority: null, supply: '1000000000000000', decimals: 6, isInitialized: true, freezeAuthority } },
      space: 82,
    },
    executable: false, lamports: 1461600, owner: 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA', rentEpoch: 0, space: 82,
  };
}
