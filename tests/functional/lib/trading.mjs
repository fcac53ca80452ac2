// The trading services for the functional tests, and an independent check of the engine's
// signatures with @solana/web3.js and @noble/curves.
import { Keypair, PublicKey, VersionedTransaction } from '@solana/web3.js';
import { ed25519 } from '@noble/curves/ed25519';
import bs58 from 'bs58';
import { Rpc, Stream, startServices } from './services.mjs';

export const WSOL = 'So11111111111111111111111111111111111111112';
// What the wallet holds at the start, in lamports.
export const WALLET_LAMPORTS = 5_000_000_000;

export function newWallet() {
  const keypair = Keypair.generate();
  return { keypair, address: keypair.publicKey.toBase58(), secret: bs58.encode(keypair.secretKey) };
}

export function newMint() {
  return Keypair.generate().publicKey.toBase58();
}

// The wallet's associated token account for a mint under the Token program, as web3.js derives it.
export function associatedTokenAccount(owner, mint) {
  const seeds = [owner, 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA', mint].map((k) => new PublicKey(k).toBuffer());
  return PublicKey.findProgramAddressSync(seeds, new PublicKey('ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL'))[0].toBase58();
}

// Reads a signed wire transaction and checks it against the one served:
// the message unchanged and the wallet's valid ed25519 signature in slot 0.
export function checkSigned(wire, served, walletAddress) {
  const tx = VersionedTransaction.deserialize(wire);
  const message = tx.message.serialize();
  const problems = [];
  if (Buffer.compare(Buffer.from(message), Buffer.from(served.message.serialize())) !== 0) problems.push('message changed');
  if (tx.signatures.length !== 1) problems.push(`signatures: ${tx.signatures.length}`);
  if (tx.message.staticAccountKeys[0].toBase58() !== walletAddress) problems.push('fee payer is not the wallet');
  const signature = tx.signatures[0];
  if (!ed25519.verify(signature, message, new PublicKey(walletAddress).toBytes())) problems.push('bad signature');
  return { ok: problems.length === 0, problems, signature: bs58.encode(signature) };
}

// USD a SOL, as the sandbox prices its trades.
const SOL_USD = 150;

// The most liquid pair of a token that passes the filters with a low minimum
// confidence (confidence 61.95), priced at `usd` a token.
export function passingPair(mint, usd = 0.00002) {
  return {
    chainId: 'solana', dexId: 'pumpswap', pairAddress: newMint(),
    baseToken: { address: mint, name: 'Test', symbol: 'TST' },
    quoteToken: { address: WSOL, name: 'Wrapped SOL', symbol: 'SOL' },
    priceNative: String(usd / SOL_USD), priceUsd: String(usd),
    txns: { m5: { buys: 40, sells: 12 }, h1: { buys: 40, sells: 12 }, h6: { buys: 40, sells: 12 }, h24: { buys: 40, sells: 12 } },
    volume: { m5: 20000, h1: 40000, h6: 100000, h24: 300000 },
    liquidity: { usd: 25000, base: 1000000, quote: 100 },
    fdv: 50000, marketCap: 50000, pairCreatedAt: Date.now(),
  };
}

// The trading services of one sandbox (stream, trade service, DexScreener, Jupiter price, quote
// and swap, RPC node) for one engine. DexScreener lists `passingPair` for every mint; the node's
// token balance of a mint is `rpc.tokenBalance`, in the wallet's associated account, unless
// `ledgerBalances`: then the chain's own ledger answers (a landed buy's tokens,
// none after a landed sale); `faults` as in a scenario; `telegram` serves the bot API too;
// `rpcHooks`: more of the node's hooks (the sandbox's hooks.rpc); `wallet`: more of the scenario's
// wallet (its wrapped SOL, say).
// `jito`: the block engine too, at sb.endpoints.jito.
export async function startTradingServices({ faults = [], chain, ledgerBalances = false, telegram = false, jito = false, rpcHooks: extraHooks = {}, wallet = {} } = {}) {
  const holdings = { tokenBalance: '123456789' };
  const rpcHooks = ledgerBalances ? { ...extraHooks } : {
    ...extraHooks,
    holdings: () => {
      const total = BigInt(holdings.tokenBalance);
      return total === 0n ? [] : [total];
    },
  };
  const endpoints = ['pump_ws', 'pump_api', 'dexscreener_tokens', 'jupiter_price', 'jupiter_swap', 'solana_rpc'];
  const sb = await startServices([...endpoints, ...(telegram ? ['telegram_api'] : []), ...(jito ? ['jito'] : [])], {
    scenario: { faults, wallet: { lamports: WALLET_LAMPORTS, ...wallet }, ...(chain ? { chain } : {}) },
    // The pair is priced as the market trades the token: a buy is held to what its amount buys there.
    hooks: { dexscreener: { pairs: (mint) => [passingPair(mint, sb?.token(mint)?.price?.start ?? undefined)] }, rpc: rpcHooks },
  });
  const { state } = sb;
  const rpc = new Rpc(sb);
  if (!ledgerBalances) {
    Object.defineProperty(rpc, 'tokenBalance', { get: () => holdings.tokenBalance, set: (v) => { holdings.tokenBalance = v; } });
  }
  // Each sent transaction checked against the one served last before it.
  Object.defineProperty(rpc, 'sent', {
    get() {
      const served = [
        ...state.trade.requests.filter((r) => Buffer.isBuffer(r.answer)).map((r) => ({ wallMs: r.wallMs, bytes: r.answer })),
        ...state.swap.requests.filter((r) => r.answer?.swapTransaction)
          .map((r) => ({ wallMs: r.wallMs, bytes: Buffer.from(r.answer.swapTransaction, 'base64') })),
      ].sort((a, b) => a.wallMs - b.wallMs);
      return state.rpc.requests.filter((r) => r.rpcMethod === 'sendTransaction').map((r) => {
        const [encoded, options] = r.body.params;
        const wire = options?.encoding === 'base64' ? Buffer.from(encoded, 'base64') : Buffer.from(bs58.decode(encoded));
        const last = VersionedTransaction.deserialize(served.filter((s) => s.wallMs <= r.wallMs).at(-1).bytes);
        return { params: r.body.params, check: checkSigned(wire, last, last.message.staticAccountKeys[0].toBase58()) };
      });
    },
  });
  return {
    sb,
    endpoints: sb.endpoints,
    stream: new Stream(sb),
    rpc,
    // What the trade service and Jupiter's quote and swap received (the sandbox's records).
    market: { trades: state.trade.requests, quotes: state.quote.requests, swaps: state.swap.requests },
    // A new token on the stream, priced at `price` by the price service.
    // `extra`: more of the token's scenario members (a hostile service, say).
    launch(mint, price = 0.001, extra = {}) {
      sb.addToken({ mint, price: { start: price }, ...extra }, { announce: false });
      sb.stream.send({ signature: 'sig', mint, txType: 'create', pool: 'pump' });
    },
    setPrice: (mint, usd) => sb.setPrice(mint, usd),
    // Every request any service received.
    requests: () => ['trade', 'dexscreener', 'price', 'quote', 'swap', 'rpc'].flatMap((s) => state[s].requests),
    stop: () => sb.stop(),
  };
}
