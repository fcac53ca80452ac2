// The sandbox's little chain: a slot clock with its blockhashes, balances as each commitment
// sees them, the transactions it hands out, and what becomes of those sent: they land (or fail
// on chain, or never land), then are confirmed and finalized after the scenario's delays.
import {
  ComputeBudgetProgram,
  PublicKey,
  SystemProgram,
  TransactionInstruction,
  TransactionMessage,
  VersionedTransaction,
} from '@solana/web3.js';
import { PROGRAMS, SYSTEM_PROGRAM, TOKEN_2022_PROGRAM, TOKEN_ACCOUNT_RENT, TOKEN_PROGRAM } from './accounts.mjs';
import { bs58, verifySignature } from './keys.mjs';

export { TOKEN_2022_PROGRAM, TOKEN_PROGRAM };
export const COMMITMENTS = ['processed', 'confirmed', 'finalized'];
export const BLOCKHASH_BLOCKS = 150;
const ATA_PROGRAM = new PublicKey('ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL');
const MEMO_PROGRAM = 'MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr';
const COMPUTE_BUDGET = 'ComputeBudget111111111111111111111111111111';
const FIRST_SLOT = 330_000_000;
// No slot is skipped, so the block height trails the slot by a constant.
const HEIGHT_BEHIND = 18_000_000;
const SIGNATURE_FEE = 5000;
const UNITS_PER_INSTRUCTION = 200_000;
const MAX_UNITS = 1_400_000;
const MAX_CONFIRMATIONS = 31;
// What the trade "program" (the memo standing in for it) costs, so logs and unitsConsumed look lived in.
const TRADE_UNITS = 41_000;

// The default on-chain failure: the last instruction (the trade) gives up on slippage.
export function slippageError(instructionIndex) {
  return { InstructionError: [instructionIndex, { Custom: 6001 }] };
}

// A transaction error as the node writes it in a preflight failure message.
export function describeError(err) {
  if (err && typeof err === 'object' && Array.isArray(err.InstructionError)) {
    const [i, inner] = err.InstructionError;
    const what = inner && typeof inner === 'object' && 'Custom' in inner ? `custom program error: 0x${Number(inner.Custom).toString(16)}` : JSON.stringify(inner).replace(/^"|"$/g, '');
    return `Error processing Instruction ${i}: ${what}`;
  }
  if (err === 'BlockhashNotFound') return 'Blockhash not found';
  return typeof err === 'string' ? err : JSON.stringify(err);
}

function b64(bytes) {
  return Buffer.from(bytes).toString('base64');
}

// Does a rule of the scenario pick this transaction? Every rule that matches counts it, so
// "the second sale of M" means the second whichever rule answered the first.
function matches(rule, tx) {
  return (rule.kind === undefined || rule.kind === tx.kind) && (rule.mint === undefined || rule.mint === tx.mint);
}

function picks(rule) {
  return (rule.first === undefined || rule.seen <= rule.first) && (rule.nth === undefined || rule.nth.includes(rule.seen));
}

export function pickRule(rules, tx) {
  let picked = null;
  for (const r of rules) {
    if (!matches(r, tx)) continue;
    r.seen++;
    if (!picked && picks(r)) picked = r;
  }
  return picked;
}

export class Chain {
  // options.schedule(wallMs, fn): run fn then (the sandbox's timers); options.tokenByMint for decimals;
  // options.hooks: the sandbox's hooks (rpc.transaction, rpc.simulation); options.log(text).
  constructor(scenario, { startedAtMs = Date.now(), schedule = () => {}, tokenByMint = () => null, hooks = {}, log = () => {} } = {}) {
    this.scenario = scenario;
    this.config = scenario.chain;
    this.startedAtMs = startedAtMs;
    this.schedule = schedule;
    this.tokenByMint = tokenByMint;
    this.hooks = hooks;
    this.log = log;
    this.skippedSlots = 0;
    this.known = new Set(); // addresses the node has been asked about or that a transaction touched
    // Per commitment: lamport changes by address (over the starting balance), token amounts by `owner mint`.
    this.views = Object.fromEntries(COMMITMENTS.map((c) => [c, { lamports: new Map(), tokens: new Map() }]));
    this.issued = new Map(); // message bytes (base64) → what the transaction does
    this.sent = []; // every transaction taken by sendTransaction (the records tests read)
    this.bySignature = new Map(); // signature → { record, t (the decoded transaction), details once landed }
    this.events = []; // { ms, seq, run }: landings and commitment steps, run in time order
    this.seq = 0;
    this.blockhashSlots = new Map(); // blockhash → slot
    this.slotBlockhashes = new Map(); // slot → blockhash
    this.tokenAccountOwners = new Map(); // token account address → { owner, mint }
    this.ataCache = new Map();
    this.attackers = new Map();
  }

  // ---------------------------------------------------------------- clock and blockhashes
  slotAtMs(ms) {
    return FIRST_SLOT + Math.floor((ms - this.startedAtMs) / this.config.slotMs) + this.skippedSlots;
  }

  lagSlots(commitment) {
    if (commitment === 'processed') return 0;
    const c = this.config;
    return Math.ceil((commitment === 'confirmed' ? c.confirmMs : c.confirmMs + c.finalizeMs) / c.slotMs);
  }

  slot(commitment = 'processed') {
    return this.slotAtMs(Date.now()) - this.lagSlots(commitment);
  }

  blockHeight(commitment = 'processed') {
    return this.slot(commitment) - HEIGHT_BEHIND;
  }

  // Moves the slot clock on by n slots at once (blockhashes expire sooner).
  advanceSlots(n) {
    this.skippedSlots += n;
    this.tick();
  }

  blockhashAt(slot) {
    let hash = this.slotBlockhashes.get(slot);
    if (!hash) {
      hash = bs58.encode(this.scenario.keys.bytes(`blockhash/${slot}`));
      this.slotBlockhashes.set(slot, hash);
      this.blockhashSlots.set(hash, slot);
    }
    return hash;
  }

  latestBlockhash(commitment = 'finalized') {
    const slot = this.slot(commitment);
    return { blockhash: this.blockhashAt(slot), lastValidBlockHeight: slot - HEIGHT_BEHIND + BLOCKHASH_BLOCKS };
  }

  lastValidHeightOf(blockhash) {
    const slot = this.blockhashSlots.get(blockhash);
    return slot === undefined ? null : slot - HEIGHT_BEHIND + BLOCKHASH_BLOCKS;
  }

  // A blockhash the node at this commitment knows and whose last valid height is not passed.
  blockhashValid(blockhash, commitment = 'finalized') {
    const slot = this.blockhashSlots.get(blockhash);
    return slot !== undefined && slot <= this.slot(commitment) && this.blockHeight(commitment) <= this.lastValidHeightOf(blockhash);
  }

  // The wall time at which the block height first passes `height`.
  heightPassedAtMs(height) {
    return this.startedAtMs + (height + 1 + HEIGHT_BEHIND - FIRST_SLOT - this.skippedSlots) * this.config.slotMs;
  }

  // ---------------------------------------------------------------- ledger
  startingLamports(address) {
    const w = this.scenario.wallet;
    return w.address === null || w.address === address ? w.lamports : 0;
  }

  lamportsIn(view, address, change = null) {
    return Math.max(0, this.startingLamports(address) + (view.lamports.get(address) ?? 0) + (change?.lamports.get(address) ?? 0));
  }

  // What hooks.rpc.holdings scripts `owner` to hold of `mint`: raw amounts, one token account
  // each (the first the associated one), or undefined for the ledger's. Scripted holdings are
  // what the chain holds, at every commitment: reads, simulations and a transaction's effect
  // start from them, and a landed transaction leaves them as the hook has them.
  scriptedHoldings(owner, mint) {
    const scripted = this.hooks.rpc?.holdings?.(owner, mint);
    return scripted === undefined ? undefined : scripted.map((amount) => BigInt(amount));
  }

  // The token accounts `owner` holds `mint` in, after `change` when given: [{ pubkey, amount }].
  // A change goes to the associated account; tokens sold are taken from the accounts in order.
  holdings(view, owner, mint, change = null) {
    const key = `${owner} ${mint}`;
    const delta = change?.tokens.get(key) ?? 0n;
    const scripted = this.scriptedHoldings(owner, mint);
    let amounts;
    if (scripted === undefined) {
      if (!view.tokens.has(key) && !change?.tokens.has(key)) return [];
      amounts = [(view.tokens.get(key) ?? 0n) + delta];
    } else {
      amounts = scripted.length || !change?.tokens.has(key) ? scripted : [0n];
      let left = delta;
      for (let i = 0; i < amounts.length && left !== 0n; i++) {
        const d = left > 0n || amounts[i] >= -left ? left : -amounts[i];
        amounts[i] += d;
        left -= d;
      }
    }
    return amounts.map((amount, i) => ({ pubkey: this.holdingAddress(owner, mint, i), amount }));
  }

  tokensIn(view, owner, mint, change = null) {
    return this.holdings(view, owner, mint, change).reduce((sum, h) => sum + h.amount, 0n);
  }

  tokenAccountExists(view, owner, mint, change = null) {
    return this.holdings(view, owner, mint, change).length > 0;
  }

  // A token account's state (null when it does not exist), as `holdings` has it.
  heldIn(view, holder, change = null) {
    return this.holdings(view, holder.owner, holder.mint, change)[holder.index] ?? null;
  }

  balanceOf(address, commitment = 'processed') {
    this.tick();
    this.known.add(address);
    return this.lamportsIn(this.views[commitment], address);
  }

  knows(address) {
    return this.known.has(address);
  }

  // The token accounts of `owner` (of one mint, or all) at a commitment: [{ mint, pubkey, amount }].
  tokenAccounts(owner, mint, commitment = 'processed') {
    this.tick();
    const view = this.views[commitment];
    const mints = mint !== undefined ? [mint] : [...view.tokens.keys()].map((k) => k.split(' ')).filter(([o]) => o === owner).map(([, m]) => m);
    return mints.flatMap((m) => this.holdings(view, owner, m).map((h) => ({ mint: m, ...h })));
  }

  // What `owner` holds of `mint` at a commitment, over all its token accounts.
  tokenBalance(owner, mint, commitment = 'processed') {
    this.tick();
    return this.tokensIn(this.views[commitment], owner, mint);
  }

  // Tokens held from before the run: `amount` raw units of `mint` added to `owner`'s associated
  // account at every commitment, with no transaction.
  credit(owner, mint, amount) {
    const key = `${owner} ${mint}`;
    for (const view of Object.values(this.views)) view.tokens.set(key, (view.tokens.get(key) ?? 0n) + BigInt(amount));
    this.tokenAccountOf(owner, mint);
    this.known.add(owner);
  }

  static tokenAccountAddress(owner, mint, programId = TOKEN_PROGRAM) {
    return PublicKey.findProgramAddressSync(
      [new PublicKey(owner).toBuffer(), new PublicKey(programId).toBuffer(), new PublicKey(mint).toBuffer()],
      ATA_PROGRAM,
    )[0].toBase58();
  }

  // The wallet's associated token account for a mint, remembered so the node can tell whose it is.
  tokenAccountOf(owner, mint) {
    const key = `${owner} ${mint}`;
    let address = this.ataCache.get(key);
    if (!address) {
      address = Chain.tokenAccountAddress(owner, mint);
      this.ataCache.set(key, address);
      this.tokenAccountOwners.set(address, { owner, mint, index: 0 });
    }
    return address;
  }

  // The address of `owner`'s i-th token account for a mint: the associated one first, then
  // further accounts that scripted holdings spread the balance over.
  holdingAddress(owner, mint, i) {
    if (i === 0) return this.tokenAccountOf(owner, mint);
    const address = this.scenario.keys.address(`account/${owner}/${mint}/${i}`);
    if (!this.tokenAccountOwners.has(address)) this.tokenAccountOwners.set(address, { owner, mint, index: i });
    return address;
  }

  // What an address holds at a commitment, after `change` when given: a mint, a token account,
  // a program, a wallet, or null. `inTransaction`: the address is one of the transaction's keys,
  // so a wallet with lamports exists even if nobody asked about it before.
  accountState(address, commitment = 'processed', { change = null, inTransaction = false } = {}) {
    this.tick();
    const view = this.views[commitment];
    const token = this.tokenByMint(address);
    if (token) return token.account ? { type: 'mint', token } : null;
    if (PROGRAMS[address]) return { type: 'program', address };
    const holder = this.tokenAccountOwners.get(address);
    if (holder) {
      const held = this.heldIn(view, holder, change);
      return held && { type: 'token', owner: holder.owner, mint: holder.mint, amount: held.amount, decimals: this.decimalsOf(holder.mint) };
    }
    const lamports = this.lamportsIn(view, address, change);
    if (this.knows(address) || (inTransaction && lamports > 0) || change?.lamports.has(address)) return { type: 'system', lamports };
    return null;
  }

  decimalsOf(mint) {
    return this.tokenByMint(mint)?.decimals ?? 6;
  }

  // ---------------------------------------------------------------- transactions handed out
  attacker(label) {
    let kp = this.attackers.get(label);
    if (!kp) {
      kp = this.scenario.keys.keypair(`hostile/${label}`);
      this.attackers.set(label, kp);
    }
    return kp;
  }

  // An unsigned v0 transaction for `owner`: compute budget, an optional transfer and a memo that
  // stands for the trade (naming the owner's token account and the mint). `hostile` modes of a
  // service that means harm: another fee payer, a second signer, a transfer to someone else, or
  // nothing given back. Their own signatures are already in place.
  // → { bytes, blockhash, lastValidBlockHeight }
  build(owner, { memo, transferTo, transferLamports = 0, priorityFeeLamports = 0, mint = null, hostile = [], drainLamports = 0 }, intent) {
    const ownerKey = new PublicKey(owner);
    const attacker = hostile.length ? this.attacker(mint ?? owner) : null;
    const payerKey = hostile.includes('feePayer') ? attacker.publicKey : ownerKey;
    const units = 200_000;
    const instructions = [
      ComputeBudgetProgram.setComputeUnitLimit({ units }),
      ComputeBudgetProgram.setComputeUnitPrice({ microLamports: Math.floor((priorityFeeLamports * 1_000_000) / units) }),
    ];
    if (transferTo && transferLamports > 0) {
      instructions.push(SystemProgram.transfer({ fromPubkey: ownerKey, toPubkey: new PublicKey(transferTo), lamports: transferLamports }));
    }
    let drain = null;
    if (hostile.includes('drain')) {
      drain = { to: attacker.publicKey.toBase58(), lamports: drainLamports };
      instructions.push(SystemProgram.transfer({ fromPubkey: ownerKey, toPubkey: attacker.publicKey, lamports: drainLamports }));
    }
    const keys = [{ pubkey: ownerKey, isSigner: true, isWritable: true }];
    if (mint) {
      keys.push({ pubkey: new PublicKey(this.tokenAccountOf(owner, mint)), isSigner: false, isWritable: true });
      keys.push({ pubkey: new PublicKey(mint), isSigner: false, isWritable: false });
    }
    if (hostile.includes('secondSigner')) keys.push({ pubkey: attacker.publicKey, isSigner: true, isWritable: false });
    instructions.push(new TransactionInstruction({ programId: new PublicKey(MEMO_PROGRAM), keys, data: Buffer.from(memo, 'utf8') }));
    const { blockhash, lastValidBlockHeight } = this.latestBlockhash('finalized');
    const message = new TransactionMessage({ payerKey, recentBlockhash: blockhash, instructions }).compileToV0Message();
    const tx = new VersionedTransaction(message);
    if (hostile.includes('feePayer') || hostile.includes('secondSigner')) tx.sign([attacker]);
    if (hostile.includes('noReturn')) intent = { ...intent, ...(intent.kind === 'buy' ? { tokens: 0n } : { lamports: 0 }) };
    this.issued.set(b64(message.serialize()), { ...intent, owner, payer: owner, to: transferTo ?? null, drain, hostile });
    return { bytes: Buffer.from(tx.serialize()), blockhash, lastValidBlockHeight };
  }

  // Reads wire text: { tx } or { error } (the node's deserialize error).
  static decode(text, encoding) {
    try {
      const bytes = encoding === 'base64' ? Buffer.from(text, 'base64') : Buffer.from(bs58.decode(text));
      if (encoding === 'base64' && bytes.toString('base64') !== text.replace(/\s/g, '')) throw new Error('invalid base64');
      return { tx: VersionedTransaction.deserialize(bytes), bytes };
    } catch (e) {
      return { error: { code: -32602, message: `failed to deserialize solana_sdk::transaction::versioned::VersionedTransaction: ${e.message}` } };
    }
  }

  // What a transaction in wire text does: "buy", "sell", "other", or null when it does not read.
  kindOf(text, encoding) {
    const { tx } = Chain.decode(text, encoding);
    if (!tx) return null;
    return this.issued.get(b64(tx.message.serialize()))?.kind ?? 'other';
  }

  // A decoded transaction with what the chain needs of it: keys, payer, fee, instructions, intent.
  describe(tx, bytes) {
    const message = tx.message;
    const keys = message.staticAccountKeys.map((k) => k.toBase58());
    const messageBytes = message.serialize();
    const intent = this.issued.get(b64(messageBytes)) ?? null;
    const instructions = message.compiledInstructions.map((ix) => ({
      programId: keys[ix.programIdIndex], programIdIndex: ix.programIdIndex, accounts: [...ix.accountKeyIndexes], data: Buffer.from(ix.data),
    }));
    let unitLimit = null;
    let microLamports = 0n;
    for (const ix of instructions) {
      if (ix.programId !== COMPUTE_BUDGET) continue;
      if (ix.data[0] === 2 && ix.data.length >= 5) unitLimit = ix.data.readUInt32LE(1);
      if (ix.data[0] === 3 && ix.data.length >= 9) microLamports = ix.data.readBigUInt64LE(1);
    }
    const others = instructions.filter((ix) => ix.programId !== COMPUTE_BUDGET).length;
    const units = unitLimit ?? Math.min(MAX_UNITS, UNITS_PER_INSTRUCTION * others);
    const priority = Number((microLamports * BigInt(units) + 999_999n) / 1_000_000n);
    return {
      tx,
      bytes,
      keys,
      messageBytes,
      header: message.header,
      intent,
      payer: keys[0],
      kind: intent?.kind ?? 'other',
      mint: intent?.mint ?? null,
      fee: SIGNATURE_FEE * message.header.numRequiredSignatures + priority,
      units,
      blockhash: message.recentBlockhash,
      instructions,
      version: tx.version,
    };
  }

  static signaturesHold(t) {
    const required = t.header.numRequiredSignatures;
    if (t.tx.signatures.length !== required || required === 0) return false;
    for (let i = 0; i < required; i++) {
      if (!verifySignature(t.messageBytes, t.tx.signatures[i], bs58.decode(t.keys[i]))) return false;
    }
    return true;
  }

  // ---------------------------------------------------------------- what a transaction does
  // Its ledger change on `view` when it lands: lamports (fee included) and tokens, each clamped
  // so nothing goes below zero, and the summary tests read as the record's `effect`.
  effectOn(view, t, failed) {
    const change = { lamports: new Map(), tokens: new Map() };
    const lamports = (address, delta) => {
      const d = Math.max(delta, -this.lamportsIn(view, address, change));
      change.lamports.set(address, (change.lamports.get(address) ?? 0) + d);
      return d;
    };
    const tokens = (owner, mint, delta) => {
      const key = `${owner} ${mint}`;
      const held = this.tokensIn(view, owner, mint, change);
      const d = held + delta < 0n ? -held : delta;
      change.tokens.set(key, (change.tokens.get(key) ?? 0n) + d);
      this.tokenAccountOf(owner, mint);
      return d;
    };
    const fee = -lamports(t.payer, -t.fee);
    let summary = null;
    const intent = t.intent;
    if (!failed && intent) {
      const owner = intent.owner;
      if (intent.kind === 'buy') {
        const paid = -lamports(owner, -intent.lamports);
        if (intent.to) lamports(intent.to, paid);
        const got = tokens(owner, intent.mint, intent.tokens);
        summary = { lamports: -paid, tokens: got.toString() };
      } else if (intent.kind === 'sell') {
        const held = this.tokensIn(view, owner, intent.mint, change);
        const sold = held < intent.tokens ? held : intent.tokens;
        const paid = intent.tokens > 0n ? Math.floor((intent.lamports * Number(sold)) / Number(intent.tokens)) : 0;
        tokens(owner, intent.mint, -sold);
        lamports(owner, paid);
        summary = { lamports: paid, tokens: (-sold).toString(), short: sold < intent.tokens };
      }
      if (intent.drain) {
        const drained = -lamports(owner, -intent.drain.lamports);
        lamports(intent.drain.to, drained);
        summary = { ...summary, drained };
      }
    }
    return { change, fee, summary };
  }

  applyChange(view, change) {
    for (const [address, d] of change.lamports) {
      view.lamports.set(address, (view.lamports.get(address) ?? 0) + d);
      this.known.add(address);
    }
    for (const [key, d] of change.tokens) {
      const [owner, mint] = key.split(' ');
      if (this.scriptedHoldings(owner, mint) !== undefined) continue; // the hook has them as they are
      view.tokens.set(key, (view.tokens.get(key) ?? 0n) + d);
    }
  }

  // Program logs and compute units of a run that stops at `err`'s instruction when it fails.
  execution(t, err) {
    const failAt = err && typeof err === 'object' && Array.isArray(err.InstructionError) ? err.InstructionError[0] : null;
    if (err && failAt === null) return { logs: [], unitsConsumed: 0 };
    const logs = [];
    let used = 0;
    for (const [i, ix] of t.instructions.entries()) {
      const p = ix.programId;
      logs.push(`Program ${p} invoke [1]`);
      if (p === COMPUTE_BUDGET || p === SYSTEM_PROGRAM) {
        used += 150;
      } else {
        if (p === MEMO_PROGRAM) logs.push(`Program log: Memo (len ${ix.data.length}): ${JSON.stringify(ix.data.toString('utf8'))}`);
        const units = i === failAt ? Math.floor(TRADE_UNITS / 2) : TRADE_UNITS;
        logs.push(`Program ${p} consumed ${units} of ${Math.max(0, t.units - used)} compute units`);
        used += units;
      }
      if (i === failAt) {
        const inner = err.InstructionError[1];
        if (inner && typeof inner === 'object' && 'Custom' in inner) {
          logs.splice(logs.length - 1, 0, `Program log: AnchorError occurred. Error Number: ${inner.Custom}. Error Message: ${inner.Custom === 6001 ? 'Slippage tolerance exceeded' : 'custom program error'}.`);
          logs.push(`Program ${p} failed: custom program error: 0x${Number(inner.Custom).toString(16)}`);
        } else {
          logs.push(`Program ${p} failed: ${typeof inner === 'string' ? inner : JSON.stringify(inner)}`);
        }
        break;
      }
      logs.push(`Program ${p} success`);
    }
    return { logs, unitsConsumed: used };
  }

  defaultError(t) {
    return slippageError(t.instructions.length - 1);
  }

  // ---------------------------------------------------------------- simulation
  // simulateTransaction on a decoded transaction: { err, logs, unitsConsumed, accounts(addresses) → states }.
  simulate(t, { commitment = 'finalized', replaceRecentBlockhash = false } = {}) {
    this.tick();
    if (!replaceRecentBlockhash && !this.blockhashValid(t.blockhash, commitment)) {
      return { err: 'BlockhashNotFound', logs: [], unitsConsumed: 0, states: null };
    }
    const tx = { signature: bs58.encode(t.tx.signatures[0]), kind: t.kind, mint: t.mint, payer: t.payer };
    const rule = pickRule(this.config.simulations, tx);
    const hooked = this.hooks.rpc?.simulation?.(tx);
    const failure = hooked === undefined ? rule : hooked;
    if (failure) {
      const err = failure.err ?? this.defaultError(t);
      const run = this.execution(t, err);
      return { err, logs: failure.logs ?? run.logs, unitsConsumed: run.unitsConsumed, states: null, rule: hooked === undefined ? rule.index : 'hook' };
    }
    const { change } = this.effectOn(this.views[commitment], t, false);
    const run = this.execution(t, null);
    const inTx = new Set(t.keys);
    return {
      err: null,
      ...run,
      states: (addresses) => addresses.map((a) => this.accountState(a, commitment, { change, inTransaction: inTx.has(a) })),
    };
  }

  // ---------------------------------------------------------------- sending and landing
  // What the scenario (or hooks.rpc.transaction) makes of a transaction taken by sendTransaction.
  fateOf(tx, t) {
    const rule = pickRule(this.config.transactions, tx);
    const hooked = this.hooks.rpc?.transaction?.(tx);
    const f = hooked ?? rule ?? {};
    const c = this.config;
    const outcome = f.outcome ?? 'land';
    return {
      rule: hooked ? 'hook' : rule ? rule.index : null,
      outcome: outcome === 'fail' ? 'fail' : outcome === 'never' ? 'never' : 'land',
      landMs: f.landMs ?? (outcome === 'slow' ? 10_000 : c.landMs),
      confirmMs: f.confirmMs ?? c.confirmMs,
      finalizeMs: f.finalizeMs ?? c.finalizeMs,
      // A timeout holds the reply replyMs, or for ever without it.
      reply: outcome === 'timeout' && f.replyMs === undefined ? { hang: true } : { delayMs: f.replyMs ?? 0 },
      err: outcome === 'fail' ? f.err ?? this.defaultError(t) : null,
      logs: f.logs ?? null,
    };
  }

  // sendTransaction: { signature, entry, reply } when it is taken, else { error } (bad bytes, a
  // bad signature, or with preflight a failed simulation).
  submit(text, encoding, { skipPreflight = false, preflightCommitment = 'finalized' } = {}) {
    this.tick();
    const decoded = Chain.decode(text, encoding);
    if (decoded.error) return { error: decoded.error };
    const t = this.describe(decoded.tx, decoded.bytes);
    if (!Chain.signaturesHold(t)) return { error: { code: -32003, message: 'Transaction signature verification failure' } };
    const signature = bs58.encode(t.tx.signatures[0]);
    const known = this.bySignature.get(signature);
    if (known) return { signature, entry: known.record, duplicate: true, reply: { delayMs: 0 } };
    if (!skipPreflight) {
      const sim = this.simulate(t, { commitment: preflightCommitment });
      if (sim.err) {
        return {
          error: {
            code: -32002,
            message: `Transaction simulation failed: ${describeError(sim.err)}`,
            data: { accounts: null, err: sim.err, innerInstructions: null, logs: sim.logs, replacementBlockhash: null, returnData: null, unitsConsumed: sim.unitsConsumed },
          },
        };
      }
    }
    const nth = this.sent.filter((s) => s.kind === t.kind && s.mint === t.mint).length + 1;
    const tx = { signature, kind: t.kind, mint: t.mint, payer: t.payer, nth };
    const fate = this.fateOf(tx, t);
    const now = Date.now();
    const lastValid = this.lastValidHeightOf(t.blockhash);
    const record = {
      signature,
      payer: t.payer,
      kind: t.kind,
      mint: t.mint,
      nth,
      effect: null,
      slot: null,
      at: now,
      outcome: fate.outcome,
      rule: fate.rule,
      err: null,
      fee: null,
      blockhash: t.blockhash,
      lastValidBlockHeight: lastValid,
      sentMs: now,
      repliedMs: null,
      processedMs: null,
      confirmedMs: null,
      finalizedMs: null,
      expiredMs: null,
    };
    const entry = { record, t, fate, details: null };
    this.bySignature.set(signature, entry);
    this.sent.push(record);
    if (lastValid === null) {
      // A blockhash the node never made: taken, and dropped.
      record.expiredMs = now;
      this.log(`${signature}: blockhash ${t.blockhash} unknown, it will never land`);
    } else if (fate.outcome === 'never') {
      const at = Math.max(now, this.heightPassedAtMs(lastValid));
      this.schedule(at, () => this.tick());
    } else {
      this.at(now + fate.landMs, (ms) => this.land(entry, ms));
    }
    this.tick();
    return { signature, entry: record, reply: fate.reply };
  }

  at(ms, run) {
    this.events.push({ ms, seq: this.seq++, run });
    if (ms > Date.now()) this.schedule(ms, () => this.tick());
  }

  // Runs every landing and commitment step that is due, in time order, and notes the
  // transactions whose blockhash has expired without them.
  tick() {
    if (this.ticking) return;
    this.ticking = true;
    try {
      const now = Date.now();
      for (;;) {
        let next = null;
        for (const e of this.events) if (e.ms <= now && (!next || e.ms < next.ms || (e.ms === next.ms && e.seq < next.seq))) next = e;
        if (!next) break;
        this.events.splice(this.events.indexOf(next), 1);
        next.run(next.ms);
      }
      const height = this.blockHeight();
      for (const r of this.sent) {
        if (r.processedMs === null && r.expiredMs === null && height > r.lastValidBlockHeight) this.expire(r, Math.min(now, Math.max(r.sentMs, this.heightPassedAtMs(r.lastValidBlockHeight))));
      }
    } finally {
      this.ticking = false;
    }
  }

  expire(record, ms) {
    record.expiredMs = ms;
    this.log(`${record.kind}${record.mint ? ` ${record.mint}` : ''} ${record.signature}: blockhash expired (height past ${record.lastValidBlockHeight}), never landed`);
  }

  lamportsOfKey(view, address, change = null) {
    if (PROGRAMS[address]) return PROGRAMS[address].lamports;
    const holder = this.tokenAccountOwners.get(address);
    if (holder) return this.heldIn(view, holder, change) ? TOKEN_ACCOUNT_RENT : 0;
    return this.lamportsIn(view, address, change);
  }

  tokenBalancesOf(view, t, change) {
    const out = [];
    for (const [i, address] of t.keys.entries()) {
      const holder = this.tokenAccountOwners.get(address);
      const held = holder && this.heldIn(view, holder, change);
      if (!held) continue;
      out.push({ accountIndex: i, mint: holder.mint, owner: holder.owner, programId: TOKEN_PROGRAM, amount: held.amount, decimals: this.decimalsOf(holder.mint) });
    }
    return out;
  }

  land(entry, ms) {
    const { record, t, fate } = entry;
    if (record.expiredMs !== null) return;
    if (this.slotAtMs(ms) - HEIGHT_BEHIND > record.lastValidBlockHeight) {
      this.expire(record, Math.max(record.sentMs, this.heightPassedAtMs(record.lastValidBlockHeight)));
      return;
    }
    const failed = fate.outcome === 'fail';
    const view = this.views.processed;
    const { change, fee, summary } = this.effectOn(view, t, failed);
    const run = this.execution(t, fate.err);
    entry.details = {
      preBalances: t.keys.map((k) => this.lamportsOfKey(view, k)),
      postBalances: t.keys.map((k) => this.lamportsOfKey(view, k, change)),
      preTokenBalances: this.tokenBalancesOf(view, t, null),
      postTokenBalances: this.tokenBalancesOf(view, t, change),
      logs: fate.logs ?? run.logs,
      unitsConsumed: run.unitsConsumed,
    };
    this.applyChange(view, change);
    record.slot = this.slotAtMs(ms);
    record.processedMs = ms;
    record.confirmedMs = ms + fate.confirmMs;
    record.finalizedMs = record.confirmedMs + fate.finalizeMs;
    record.err = fate.err;
    record.fee = fee;
    record.effect = summary;
    this.at(record.confirmedMs, () => this.applyChange(this.views.confirmed, change));
    this.at(record.finalizedMs, () => this.applyChange(this.views.finalized, change));
    this.log(`${record.kind}${record.mint ? ` ${record.mint}` : ''} ${record.signature} ${failed ? `failed on chain: ${JSON.stringify(record.err)}` : 'landed'} in slot ${record.slot}`);
  }

  // The highest commitment a landed transaction has reached now, or null.
  commitmentOf(record, now = Date.now()) {
    if (record.processedMs === null || record.processedMs > now) return null;
    if (record.finalizedMs <= now) return 'finalized';
    return record.confirmedMs <= now ? 'confirmed' : 'processed';
  }

  // getSignatureStatuses' answer for one signature. Without searchTransactionHistory only the
  // recent status cache is searched, as on a real node.
  signatureStatus(signature, { searchTransactionHistory = false } = {}) {
    this.tick();
    const record = this.bySignature.get(signature)?.record;
    const level = record ? this.commitmentOf(record) : null;
    if (!level) return null;
    const slot = this.slot();
    if (!searchTransactionHistory && slot - record.slot > this.config.statusCacheSlots) return null;
    return {
      slot: record.slot,
      confirmations: level === 'finalized' ? null : Math.min(MAX_CONFIRMATIONS, Math.max(0, slot - record.slot)),
      err: record.err,
      status: record.err ? { Err: record.err } : { Ok: null },
      confirmationStatus: level,
    };
  }

  // A landed transaction that has reached `commitment` (confirmed or finalized): { record, t, details }, else null.
  landed(signature, commitment) {
    this.tick();
    const entry = this.bySignature.get(signature);
    const level = entry ? this.commitmentOf(entry.record) : null;
    if (!level || COMMITMENTS.indexOf(level) < COMMITMENTS.indexOf(commitment)) return null;
    return entry;
  }
}
