// A block engine (Jito's) on the sandbox's chain, speaking its JSON-RPC: the transactions
// endpoint's sendTransaction (a signed transaction, base58 or with {encoding: "base64"}) and
// the bundles endpoint's getTipAccounts (the eight mainnet tip accounts Jito publishes). A
// transaction it takes lands on the sandbox's chain as one sent to the node does: the same
// ledger, the same landing, the same record (its send noted `via: "jito"`). It takes only a
// transaction that tips at least 1000 lamports to a tip account, and answers 429 past its rate
// (one request a second, as Jito's default for an address).
import { Chain } from './chain.mjs';
import { json, Listener } from './http.mjs';
import { bs58 } from './keys.mjs';
import { readInstruction } from './programs.mjs';

// docs.jito.wtf, "Low Latency Transaction Send": getTipAccounts' answer on mainnet.
export const TIP_ACCOUNTS = [
  '96gYZGLnJYVFmbjzopPSU6QiEV5fGqZNyN9nmNhvrZU5', 'HFqU5x63VTqvQss8hp11i4wVV8bD44PvwucfZ2bU7gRe',
  'Cw8CFyM9FkoMi7K7Crf6HNQqf4uEMzpKw6QNghXLvLkY', 'ADaUMid9yfUytqMBgopwjb2DTLSokTSzL1zt6iGPaS49',
  'DfXygSm4jCyNCybVYYK6DwvWqjKee8pbDmJGcLWNDXjh', 'ADuUkR4vqLUMWXxW9gh6D6L8pMSawimctcNZ5pGwDcEt',
  'DttWaMuVvTiduZRnguLF7jNxTgiMBZ1hyAumKUiL2KRL', '3AVi9Tg9Uo68tJfuvoKvqKNWKkC5wPdSSdeBnizKZ6jT',
];
// "Jito enforces a minimum tip of 1000 lamports".
export const MIN_TIP_LAMPORTS = 1000;

const PATHS = { '/api/v1/transactions': 'sendTransaction', '/api/v1/bundles': 'getTipAccounts' };

const rpcError = (id, code, message) => ({ jsonrpc: '2.0', error: { code, message }, id: id ?? null });

// The top-level System transfers of a decoded transaction to a tip account: { account, lamports }.
export function tipsOf(t) {
  return t.instructions
    .map((ix) => readInstruction(ix, t.keys))
    .filter((r) => r.type === 'transfer' && r.program === 'system' && TIP_ACCOUNTS.includes(r.info.destination))
    .map((r) => ({ account: r.info.destination, lamports: r.info.lamports }));
}

export function blockEngineService(ctx) {
  const answered = [];
  // Past `limits.jitoPerSecond` requests answered in the last second, a request gets 429; a
  // refused one uses none of the allowance. Checked after the faults, as the request is answered.
  const limited = (entry) => {
    const t = Date.now();
    while (answered.length && answered[0] <= t - 1000) answered.shift();
    if (answered.length >= ctx.scenario.limits.jitoPerSecond) {
      ctx.state.jito.limited++;
      entry.limited = true;
      return json(rpcError(entry.rpcId, -32097, 'Network congested. Endpoint is globally rate limited.'), 429);
    }
    answered.push(t);
    return null;
  };
  return new Listener(ctx, 'jito', (req, url) => {
    const expected = PATHS[url.pathname.replace(/\/+$/, '')];
    if (!expected) return null;
    return {
      service: 'jito',
      prepare: (entry) => {
        try {
          entry.body = JSON.parse(entry.raw);
          entry.rpcMethod = entry.body?.method;
          entry.rpcId = entry.body?.id;
          entry.rpcParams = entry.body?.params;
        } catch {
          entry.body = null;
        }
      },
      handle: (entry) => {
        if (req.method !== 'POST') return json(rpcError(null, -32600, 'Invalid request: use POST'), 405);
        const over = limited(entry);
        if (over) return over;
        if (entry.body === null || typeof entry.body !== 'object') return json(rpcError(null, -32700, 'Parse error'));
        const { id, method, params } = entry.body;
        if (method !== expected) return json(rpcError(id, -32601, `Method not found: ${method} is not served at ${url.pathname}`));
        if (method === 'getTipAccounts') return json({ jsonrpc: '2.0', result: TIP_ACCOUNTS, id });
        return sendTransaction(ctx, entry, id, params);
      },
    };
  });
}

function sendTransaction(ctx, entry, id, params) {
  if (!Array.isArray(params) || typeof params[0] !== 'string') return json(rpcError(id, -32602, 'Invalid params: expected the transaction as text'));
  const encoding = params[1]?.encoding ?? 'base58';
  if (!['base58', 'base64'].includes(encoding)) return json(rpcError(id, -32602, `Invalid params: unsupported encoding: ${encoding}`));
  const decoded = Chain.decode(params[0], encoding);
  if (decoded.error) return json(rpcError(id, decoded.error.code, decoded.error.message));
  const t = ctx.chain.describe(decoded.tx, decoded.bytes);
  if (t.error) return json(rpcError(id, t.error.code, t.error.message));
  const tips = tipsOf(t);
  const tip = tips.reduce((sum, x) => sum + x.lamports, 0);
  const record = { wallMs: Date.now(), tips, signature: null, refused: null };
  ctx.state.jito.transactions.push(record);
  if (tip < MIN_TIP_LAMPORTS) {
    const signature = bs58.encode(decoded.tx.signatures[0]);
    record.refused = `tips ${tip} lamports`;
    ctx.log('jito', `sendTransaction refused: ${tip} lamports of tip`);
    return json(rpcError(id, -32602, `transaction ${signature} is invalid: it must tip at least ${MIN_TIP_LAMPORTS} lamports to one of the tip accounts`));
  }
  // The block engine always skips the preflight.
  const out = ctx.chain.submit(params[0], encoding, { skipPreflight: true, via: 'jito' });
  if (out.error) {
    record.refused = out.error.message;
    return json(rpcError(id, out.error.code, out.error.message));
  }
  record.signature = out.signature;
  ctx.log('jito', `sendTransaction ${out.entry.kind} ${out.duplicate ? 'again' : 'taken'} with ${tip} lamports of tip: ${out.signature}`);
  return json({ jsonrpc: '2.0', result: out.signature, id });
}
