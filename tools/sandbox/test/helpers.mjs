// Small clients for the sandbox's services, used by the tests.
import { createPrivateKey, sign as edSign } from 'node:crypto';
import { Keypair, VersionedTransaction } from '@solana/web3.js';
import WebSocket from 'ws';
import { buyCost, sellProceeds, tokensForSol } from '../lib/curve.mjs';
import { startSandbox } from '../sandbox.mjs';

export { startSandbox };

// Starts a sandbox for one test and stops it when the test ends.
export async function sandboxFor(t, scenario, options) {
  const sb = await startSandbox(scenario, options);
  t.after(() => sb.stop());
  return sb;
}

export async function getJson(url, init) {
  const res = await fetch(url, init);
  const text = await res.text();
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    body = text;
  }
  return { status: res.status, body, headers: res.headers };
}

export function postJson(url, value) {
  return getJson(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(value) });
}

export async function rpc(sb, method, params) {
  const { body } = await postJson(sb.endpoints.solana_rpc, { jsonrpc: '2.0', id: 1, method, params });
  return body;
}

// A subscriber of the new-token stream that keeps every frame it gets.
export class StreamClient {
  constructor(url) {
    this.frames = [];
    this.ws = new WebSocket(url);
    this.ws.on('message', (d) => this.frames.push({ at: Date.now(), text: d.toString() }));
    this.closed = new Promise((resolve) => this.ws.on('close', (code) => resolve(code)));
    this.ws.on('error', () => {});
  }

  async subscribe() {
    await new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    this.ws.send(JSON.stringify({ method: 'subscribeNewToken' }));
    return this;
  }

  messages() {
    return this.frames.map((f) => {
      try {
        return JSON.parse(f.text);
      } catch {
        return f.text;
      }
    });
  }

  async waitFrames(n, timeoutMs = 10_000) {
    const start = Date.now();
    while (this.frames.length < n) {
      if (Date.now() - start > timeoutMs) throw new Error(`expected ${n} frames, got ${this.frames.length}`);
      await new Promise((r) => setTimeout(r, 20));
    }
    return this.messages();
  }

  close() {
    this.ws.terminate();
  }
}

// Signs every required slot that belongs to one of the key pairs, as the engine does.
export function sign(bytes, ...signers) {
  const tx = VersionedTransaction.deserialize(bytes);
  tx.sign(signers);
  return tx;
}

export function wallet() {
  return Keypair.generate();
}

// An ed25519 signature of the message by any key pair, put into the first slot, required or not.
export function signFirstSlotAs(tx, keypair) {
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(keypair.secretKey.subarray(0, 32))]);
  const key = createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
  tx.signatures[0] = Uint8Array.from(edSign(null, Buffer.from(tx.message.serialize()), key));
  return tx;
}

export const WSOL = 'So11111111111111111111111111111111111111112';

// An unsigned buy from the trade service (0.25 SOL unless told, 0.001 SOL priority fee).
export async function unsignedBuy(sb, owner, name, amount = 0.25) {
  const res = await fetch(`${sb.endpoints.pump_api}/api/trade-local`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ publicKey: owner.publicKey.toBase58(), action: 'buy', mint: sb.token(name).mint, amount, denominatedInSol: 'true', slippage: 15, priorityFee: 0.001, pool: 'pump' }),
  });
  if (res.status !== 200) throw new Error(`trade-local answered ${res.status}: ${await res.text()}`);
  return VersionedTransaction.deserialize(Buffer.from(await res.arrayBuffer()));
}

// A sale through Jupiter; its fee is 5000 and the priority fee (100,000 lamports unless told).
export async function unsignedSale(sb, owner, name, raw, { slippageBps = 300, priorityFee = 100_000 } = {}) {
  const mint = sb.token(name).mint;
  const quote = (await getJson(`${sb.endpoints.jupiter_swap}/quote?inputMint=${mint}&outputMint=${WSOL}&amount=${raw}&slippageBps=${slippageBps}`)).body;
  const swap = (await postJson(`${sb.endpoints.jupiter_swap}/swap`, { quoteResponse: quote, userPublicKey: owner.publicKey.toBase58(), wrapAndUnwrapSol: true, prioritizationFeeLamports: priorityFee })).body;
  return { tx: VersionedTransaction.deserialize(Buffer.from(swap.swapTransaction, 'base64')), quote, swap };
}

// What a trade-local buy of `sol` SOL gets on the token's curve as it stands now: the raw tokens
// (text) and the lamports it spends, fees in: what the curve takes with its fees (`curve`), and the
// trade service's 0.5 % of the SOL amount (`serviceFee`).
export function curveBuy(sb, name, sol = 0.25) {
  const c = sb.curve(name);
  const spend = Math.round(sol * 1e9);
  const tokens = tokensForSol(c, BigInt(spend));
  const curve = Number(buyCost(c, tokens).total);
  const serviceFee = Math.floor(spend * 50 / 10_000);
  return { tokens: tokens.toString(), lamports: curve + serviceFee, curve, serviceFee };
}

// What selling `tokens` raw units to the token's curve as it stands now brings, after the fees.
export function curveSale(sb, name, tokens) {
  return Number(sellProceeds(sb.curve(name), BigInt(tokens)).net);
}

// The UI form of raw units of 6 decimals: "1234.5".
export const uiText = (raw) => (Number(raw) / 1e6).toString();

export function wire(tx) {
  return Buffer.from(tx.serialize()).toString('base64');
}

export function signed(tx, owner) {
  tx.sign([owner]);
  return tx;
}

export function send(sb, tx, config = { encoding: 'base64', skipPreflight: true }) {
  return rpc(sb, 'sendTransaction', [wire(tx), config]);
}

// Several calls in one request, answered in order.
export async function batch(sb, calls) {
  const { body } = await postJson(sb.endpoints.solana_rpc, calls.map(([method, params], id) => ({ jsonrpc: '2.0', id, method, params })));
  return body.sort((a, b) => a.id - b.id);
}

// simulateTransaction at confirmed with the accounts after it, jsonParsed unless told.
export function simulate(sb, tx, addresses, encoding = 'jsonParsed', extra = {}) {
  return rpc(sb, 'simulateTransaction', [wire(tx), { encoding: 'base64', sigVerify: false, replaceRecentBlockhash: false, commitment: 'confirmed', accounts: { encoding, addresses }, ...extra }]);
}

export async function accountInfo(sb, address, encoding = 'jsonParsed', commitment = 'processed') {
  return (await rpc(sb, 'getAccountInfo', [address, { encoding, commitment }])).result.value;
}

export async function until(check, what, timeoutMs = 10_000) {
  const start = Date.now();
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
