// The new-token stream: a WebSocket at /api/data that plays the scenario's tokens to its subscribers.
import { WebSocketServer } from 'ws';
import { makeServer } from './http.mjs';

const NOTICE = { message: 'Successfully subscribed to token creation events.' };

export class Stream {
  constructor(ctx) {
    this.ctx = ctx;
    this.sockets = new Set(); // open connections
    this.connections = []; // every connection accepted, in order
    this.held = [];
    this.server = makeServer(ctx, (req, res) => {
      res.writeHead(426, { 'content-type': 'text/plain' });
      res.end('WebSocket only: connect to /api/data');
    });
    this.server.on('connection', (s) => {
      this.rawSockets.add(s);
      s.on('close', () => this.rawSockets.delete(s));
    });
    this.rawSockets = new Set();
    this.wss = new WebSocketServer({ noServer: true });
    this.server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
  }

  get state() {
    return this.ctx.state.stream;
  }

  onUpgrade(req, socket, head) {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const refuse = this.refusing();
    if (path !== '/api/data' || refuse) {
      const status = path !== '/api/data' ? '404 Not Found' : `${refuse.status ?? 503} Service Unavailable`;
      if (refuse) this.state.refused++;
      socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws));
  }

  refusing() {
    const now = this.ctx.clock.now();
    return this.ctx.scenario.faults.find((f) => f.service === 'stream' && f.refuse
      && (f.from === undefined || (now !== null && now >= f.from)) && (f.until === undefined || (now !== null && now < f.until)));
  }

  onConnection(ws) {
    const info = { id: ++this.state.connections, subscribed: false, openedAt: this.ctx.clock.now() };
    ws.info = info;
    this.sockets.add(ws);
    this.connections.push(ws);
    this.ctx.log('stream', `connection #${info.id} opened`);
    ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      this.state.received.push({ at: this.ctx.clock.now(), connection: info.id, text, binary: isBinary });
      let msg;
      try {
        msg = JSON.parse(text);
      } catch {
        ws.send(JSON.stringify({ errors: 'Invalid message: not JSON' }));
        return;
      }
      if (msg?.method === 'subscribeNewToken') {
        info.subscribed = true;
        this.state.subscriptions++;
        ws.send(JSON.stringify(NOTICE));
        this.ctx.log('stream', `connection #${info.id} subscribed to new tokens`);
        this.ctx.startClock('subscribe');
        const held = this.held.splice(0);
        for (const token of held) this.deliver(token);
      } else if (msg?.method === 'unsubscribeNewToken') {
        info.subscribed = false;
        ws.send(JSON.stringify({ message: 'Unsubscribed from token creation events.' }));
      } else {
        ws.send(JSON.stringify({ errors: `Unknown method: ${msg?.method}` }));
      }
    });
    ws.on('close', (code) => {
      this.sockets.delete(ws);
      this.state.closes.push({ at: this.ctx.clock.now(), connection: info.id, code });
      this.ctx.log('stream', `connection #${info.id} closed (${code})`);
    });
    ws.on('error', () => {});
  }

  subscribers() {
    return [...this.sockets].filter((ws) => ws.info.subscribed && ws.readyState === ws.OPEN);
  }

  // The create message of a token, as the service sends it.
  message(token) {
    const initialBuy = 30_000_000 + (token.index * 7_919_123) % 40_000_000;
    const solAmount = Math.round((initialBuy / 34_000_000) * 1e9) / 1e9;
    const vTokens = 1_073_000_000 - initialBuy;
    const vSol = 30 + solAmount;
    return {
      signature: token.signature,
      mint: token.mint,
      traderPublicKey: token.creator,
      txType: 'create',
      initialBuy,
      solAmount,
      bondingCurveKey: token.bondingCurve,
      vTokensInBondingCurve: vTokens,
      vSolInBondingCurve: vSol,
      marketCapSol: Math.round((vSol / vTokens) * 1e9 * 1e6) / 1e6,
      name: token.name,
      symbol: token.symbol,
      uri: token.uri,
      pool: 'pump',
      ...token.message,
    };
  }

  // A frame (text, or a JSON value written out) sent now, as a token's `raw` would be.
  send(frame) {
    this.deliver({ raw: frame, name: 'frame' });
  }

  // Subscribers get a token's frame now, or, when there are none and the scenario holds missed
  // tokens, at the next subscription.
  deliver(token) {
    const to = this.subscribers();
    if (!to.length && this.ctx.scenario.stream.holdMissed) {
      this.held.push(token);
      this.ctx.log('stream', `no subscriber: holding ${token.name}`);
      return;
    }
    const frame = token.raw !== undefined
      ? (typeof token.raw === 'string' ? token.raw : JSON.stringify(token.raw))
      : JSON.stringify(this.message(token));
    for (const ws of to) ws.send(frame);
    this.state.sent.push({ at: this.ctx.clock.now(), name: token.name, mint: token.mint ?? null, connections: to.map((ws) => ws.info.id), frame });
    this.ctx.log('stream', token.raw !== undefined ? `raw frame to ${to.length} client(s)` : `new token ${token.name} (${token.symbol}) ${token.mint} to ${to.length} client(s)`);
  }

  drop(fault) {
    const all = [...this.sockets];
    this.state.drops.push({ at: this.ctx.clock.now(), kind: fault.drop, connections: all.map((ws) => ws.info.id) });
    this.ctx.log('stream', `drop (${fault.drop}) of ${all.length} connection(s)`);
    for (const ws of all) {
      if (fault.drop === 'reset') {
        const s = ws._socket;
        if (s && typeof s.resetAndDestroy === 'function') s.resetAndDestroy();
        else ws.terminate();
      } else {
        const code = Number(fault.drop.slice(5));
        ws.close(code, code === 1000 ? 'normal closure' : code === 1001 ? 'going away' : 'internal error');
      }
    }
  }

  listen(port) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => {
        this.server.off('error', reject);
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  async stop() {
    for (const ws of this.sockets) ws.terminate();
    for (const s of this.rawSockets) s.destroy();
    this.wss.close();
    await new Promise((r) => this.server.close(() => r()));
  }
}
