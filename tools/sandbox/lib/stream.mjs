// The stream: a WebSocket at /api/data that plays the scenario's tokens to its subscribers, the
// trades of the mints a connection follows (only on a connection made with an API key the
// scenario accepts), and migrations.
import { WebSocketServer } from 'ws';
import { LAMPORTS } from './market.mjs';
import { dropSocket, makeServer } from './http.mjs';

const NOTICE = { message: 'Successfully subscribed to token creation events.' };
// The service's limits on trade subscriptions (peers.md).
const MAX_KEYS = 5000;
const SUBSCRIPTIONS_PER_SECOND = 200;
const NEEDS_KEY = 'Trade subscriptions need an API key: connect to /api/data?api-key=KEY with a key whose linked wallet holds at least 0.02 SOL.';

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
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, req));
  }

  refusing() {
    const now = this.ctx.clock.now();
    return this.ctx.scenario.faults.find((f) => f.service === 'stream' && f.refuse
      && (f.from === undefined || (now !== null && now >= f.from)) && (f.until === undefined || (now !== null && now < f.until)));
  }

  onConnection(ws, req) {
    const apiKey = new URL(req.url, 'http://127.0.0.1').searchParams.get('api-key');
    const info = {
      id: ++this.state.connections, subscribed: false, openedAt: this.ctx.clock.now(),
      apiKey, keyAccepted: apiKey !== null && this.ctx.scenario.stream.apiKeys.includes(apiKey),
      tradeKeys: new Set(), migrations: false, subscribing: [],
    };
    ws.info = info;
    this.sockets.add(ws);
    this.connections.push(ws);
    this.state.opened.push({ at: info.openedAt, connection: info.id, apiKey, keyAccepted: info.keyAccepted });
    this.state.following[info.id] = [];
    this.ctx.log('stream', `connection #${info.id} opened${apiKey === null ? '' : ` with ${info.keyAccepted ? 'an accepted' : 'an unknown'} API key`}`);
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
      } else if (msg?.method === 'subscribeTokenTrade' || msg?.method === 'unsubscribeTokenTrade') {
        ws.send(JSON.stringify(this.tradeSubscription(ws, msg)));
      } else if (msg?.method === 'subscribeMigration') {
        info.migrations = true;
        this.state.migrationSubscriptions++;
        ws.send(JSON.stringify({ message: 'Successfully subscribed to migration events.' }));
      } else if (msg?.method === 'unsubscribeMigration') {
        info.migrations = false;
        ws.send(JSON.stringify({ message: 'Unsubscribed from migration events.' }));
      } else {
        ws.send(JSON.stringify({ errors: `Unknown method: ${msg?.method}` }));
      }
    });
    ws.on('close', (code) => {
      this.sockets.delete(ws);
      this.state.following[info.id] = [];
      this.state.closes.push({ at: this.ctx.clock.now(), connection: info.id, code });
      this.ctx.log('stream', `connection #${info.id} closed (${code})`);
    });
    ws.on('error', () => {});
  }

  // subscribeTokenTrade / unsubscribeTokenTrade {keys}: the answer to send. Trades are served only
  // to a connection made with an accepted API key; unsubscribing needs none.
  tradeSubscription(ws, msg) {
    const info = ws.info;
    const subscribing = msg.method === 'subscribeTokenTrade';
    const entry = { at: this.ctx.clock.now(), connection: info.id, method: msg.method, keys: msg.keys, answer: 'ok' };
    this.state.tradeSubscriptions.push(entry);
    const refuse = (errors) => {
      entry.answer = errors;
      this.ctx.log('stream', `connection #${info.id}: ${msg.method} refused: ${errors}`);
      return { errors };
    };
    const t = Date.now();
    info.subscribing = info.subscribing.filter((x) => x > t - 1000);
    if (info.subscribing.length >= SUBSCRIPTIONS_PER_SECOND) return refuse(`Rate limit: at most ${SUBSCRIPTIONS_PER_SECOND} subscription messages a second`);
    info.subscribing.push(t);
    if (!Array.isArray(msg.keys) || msg.keys.some((k) => typeof k !== 'string')) return refuse('keys must be a list of mint addresses');
    if (msg.keys.length > MAX_KEYS) return refuse(`At most ${MAX_KEYS} keys a message`);
    if (subscribing && !info.keyAccepted) return refuse(info.apiKey === null ? NEEDS_KEY : `Invalid API key. ${NEEDS_KEY}`);
    for (const key of msg.keys) {
      if (subscribing) {
        info.tradeKeys.add(key);
        const token = this.ctx.tokenByMint(key);
        if (token) this.ctx.asked(token);
      } else {
        info.tradeKeys.delete(key);
      }
    }
    this.state.following[info.id] = [...info.tradeKeys];
    this.ctx.log('stream', `connection #${info.id}: ${subscribing ? 'follows' : 'leaves'} the trades of ${msg.keys.length} mint(s)`);
    return { message: subscribing ? 'Successfully subscribed to keys.' : 'Unsubscribed from keys.' };
  }

  // A silent fault of the stream for this mint now: its trades are withheld.
  silent(mint) {
    const now = this.ctx.clock.now();
    return this.ctx.scenario.faults.some((f) => f.service === 'stream' && f.silent && (f.mint === undefined || f.mint === mint)
      && (f.from === undefined || (now !== null && now >= f.from)) && (f.until === undefined || (now !== null && now < f.until)));
  }

  // A trade message (at processed, as the service's data is) to the connections that follow its
  // mint with an accepted key; every `stream.duplicateTrades`-th one goes out twice.
  trade(message) {
    const to = [...this.sockets].filter((ws) => ws.info.keyAccepted && ws.info.tradeKeys.has(message.mint) && ws.readyState === ws.OPEN);
    if (!to.length) return;
    const at = this.ctx.clock.now();
    if (this.silent(message.mint)) {
      this.state.withheld.push({ at, signature: message.signature, mint: message.mint });
      return;
    }
    const frame = JSON.stringify(message);
    const every = this.ctx.scenario.stream.duplicateTrades;
    this.tradesOut = (this.tradesOut ?? 0) + 1;
    const twice = every > 0 && this.tradesOut % every === 0;
    for (const ws of to) {
      ws.send(frame);
      if (twice) ws.send(frame);
    }
    this.state.trades.push({ at, signature: message.signature, mint: message.mint, txType: message.txType, trader: message.traderPublicKey, connections: to.map((ws) => ws.info.id), twice });
  }

  // A migrate message to every connection that subscribed to migrations (no key needed).
  migration(message) {
    const to = [...this.sockets].filter((ws) => ws.info.migrations && ws.readyState === ws.OPEN);
    const frame = JSON.stringify(message);
    for (const ws of to) ws.send(frame);
    this.state.migrations.push({ at: this.ctx.clock.now(), mint: message.mint, signature: message.signature, connections: to.map((ws) => ws.info.id) });
  }

  subscribers() {
    return [...this.sockets].filter((ws) => ws.info.subscribed && ws.readyState === ws.OPEN);
  }

  // The create message of a token, as the service sends it: the creator's buy on the new curve.
  message(token) {
    const creation = token.market?.creation;
    const d = token.decimals;
    const c = creation?.curve;
    const initialBuy = creation ? Number(creation.tokens) / 10 ** d : 0;
    const vTokens = c ? Number(c.virtualTokens) / 10 ** d : 1_073_000_000;
    const vSol = c ? Number(c.virtualSol) / LAMPORTS : 30;
    return {
      signature: token.signature,
      mint: token.mint,
      traderPublicKey: token.creator,
      txType: 'create',
      initialBuy,
      solAmount: creation ? Number(creation.lamports) / LAMPORTS : 0,
      bondingCurveKey: token.bondingCurve,
      vTokensInBondingCurve: vTokens,
      vSolInBondingCurve: vSol,
      marketCapSol: (vSol / vTokens) * (Number(token.supply) / 10 ** d),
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
    for (const ws of all) dropSocket(ws, fault.drop);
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
