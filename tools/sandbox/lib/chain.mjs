// The sandbox's little chain: a slot clock with its blockhashes, the ledger as each commitment
// sees it, the transactions the services hand out, and what becomes of those sent: they land (or
// fail on chain, never land, are dropped, or fail on a fork the cluster does not keep), then are
// confirmed and finalized after the scenario's delays.
import { createHash } from 'node:crypto';
import {
  AddressLookupTableAccount,
  AddressLookupTableProgram,
  ComputeBudgetProgram,
  PublicKey,
  TransactionInstruction,
  TransactionMessage,
  VersionedTransaction,
} from '@solana/web3.js';
import { rentFor, U64_MAX } from './accounts.mjs';
import { bs58, verifySignature } from './keys.mjs';
import { execute, executionLogs } from './execution.mjs';
import { COMMITMENTS, Ledger } from './ledger.mjs';
import {
  advanceNonce, COMPUTE_BUDGET, readInstruction, systemAllocate, systemAssign, systemTransfer, TOKEN_2022_PROGRAM, TOKEN_PROGRAM,
  tokenApprove, tokenSetOwner, tokenTransfer, WSOL_MINT,
} from './programs.mjs';

export { COMMITMENTS, TOKEN_2022_PROGRAM, TOKEN_PROGRAM };
export const BLOCKHASH_BLOCKS = 150;
const FIRST_SLOT = 330_000_000;
// No slot is skipped, so the block height trails the slot by a constant.
const HEIGHT_BEHIND = 18_000_000;
const SIGNATURE_FEE = 5000;
const UNITS_PER_INSTRUCTION = 200_000;
const MAX_UNITS = 1_400_000;
const MAX_CONFIRMATIONS = 31;
const NONCE_RENT = rentFor(80);
const ALLOCATED_SPACE = 100;
// The order the extra instructions of hostile services come in, after the trade: an Assign or an
// Allocate of the wallet must come last, as the system program moves no lamports out of it after.
const EXTRA_MODES = ['transferOther', 'approve', 'setAuthority', 'unknownProgram', 'allocate', 'assign'];

// The default on-chain failure: the trade instruction gives up on slippage.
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

// An instruction as its program and the accounts it names, whatever their indexes in a message.
function instructionShape(program, accounts) {
  return `${program}:${accounts.join(',')}`;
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

export class Chain extends Ledger {
  // options.schedule(wallMs, fn): run fn then (the sandbox's timers); options.tokenByMint for decimals;
  // options.hooks: the sandbox's hooks (rpc.transaction, rpc.simulation, rpc.holdings); options.log(text).
  constructor(scenario, { startedAtMs = Date.now(), schedule = () => {}, tokenByMint = () => null, hooks = {}, log = () => {}, genesisHash } = {}) {
    super(scenario, { tokenByMint, hooks });
    this.config = scenario.chain;
    this.startedAtMs = startedAtMs;
    this.schedule = schedule;
    this.log = log;
    this.skippedSlots = 0;
    this.genesisHash = genesisHash ?? scenario.chain.genesisHash ?? bs58.encode(scenario.keys.bytes('genesis'));
    this.issued = new Map(); // message bytes (base64) → what the transaction does
    // The fee payer, blockhash, program and accounts of each handed-out trade instruction → what
    // the transaction does: what a wallet's edit before signing leaves as it was.
    this.issuedByTrade = new Map();
    this.sent = []; // every transaction taken by sendTransaction (the records tests read)
    this.bySignature = new Map(); // signature → { record, t (the decoded transaction), fate, details once landed }
    this.events = []; // { ms, seq, run }: landings and commitment steps, run in time order
    this.eventSeq = 0;
    this.blockhashSlots = new Map(); // blockhash → slot
    this.slotBlockhashes = new Map(); // slot → blockhash
    this.attackers = new Map();
    this.dust = new Map(); // `owner mint` → the dust account credit() planted
    this.tableByLabel = new Map(); // a service's label for a route → its lookup table
    this.simulated = new Map(); // `kind mint` → simulateTransaction calls of such transactions
    // (mint, sol) → the trade a trader made on the mint's curve now, or null (the market sets it).
    this.frontRunner = null;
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

  // ---------------------------------------------------------------- reads
  balanceOf(address, commitment = 'processed') {
    this.tick();
    this.seedWrapped(address);
    this.known.add(address);
    return this.lamportsIn(this.views[commitment], address);
  }

  knows(address) {
    return this.known.has(address);
  }

  // The token accounts of `owner` at a commitment: of one mint (a text, or { mint }), of one
  // program ({ programId }), or all: [{ mint, pubkey, amount, … the account's state }].
  tokenAccounts(owner, filter, commitment = 'processed') {
    this.tick();
    const f = typeof filter === 'string' ? { mint: filter } : filter ?? {};
    return this.tokenAccountsIn(this.views[commitment], owner, f).map((r) => ({ ...r, pubkey: r.address }));
  }

  // What `owner` holds of `mint` at a commitment, over all its token accounts.
  tokenBalance(owner, mint, commitment = 'processed') {
    this.tick();
    return this.accountsOf(this.views[commitment], owner, mint).reduce((sum, r) => sum + r.amount, 0n);
  }

  // What a sale of `mint` can take: the associated account's tokens, which is where the trade
  // service and Jupiter take them from (scripted holdings: all of them, in order).
  sellableBalance(owner, mint, commitment = 'processed') {
    this.tick();
    const view = this.views[commitment];
    if (this.scriptedHoldings(owner, mint) !== undefined) return this.tokenBalance(owner, mint, commitment);
    return this.tokenAccount(view, this.associatedAccount(owner, mint))?.amount ?? 0n;
  }

  accountState(address, commitment = 'processed', { inTransaction = false } = {}) {
    this.tick();
    return this.stateIn(this.views[commitment], address, { inTransaction });
  }

  // Tokens held from before the run, with no transaction, at every commitment: `amount` raw units
  // of `mint` in `owner`'s associated account, or with { account: 'dust' } in a token account of
  // the owner that is not the associated one (someone else made it), or in the account named.
  // Gives the account's address.
  credit(owner, mint, amount, { account } = {}) {
    let address;
    let associated = false;
    if (account === undefined || account === 'associated') {
      address = this.associatedAccount(owner, mint);
      associated = true;
    } else if (account === 'dust') {
      const key = `${owner} ${mint}`;
      if (!this.dust.has(key)) this.dust.set(key, this.scenario.keys.address(`dust/${owner}/${mint}`));
      address = this.dust.get(key);
      this.special.add(address);
    } else {
      address = account;
    }
    for (const view of Object.values(this.views)) {
      const existing = view.accounts.get(address);
      if (existing && (existing.mint !== mint || existing.owner !== owner)) throw new Error(`sandbox: ${address} is another token account`);
      this.apply(view, ['create', address, this.newTokenAccount(address, owner, mint, { associated })], { landed: true });
      this.apply(view, ['amount', address, BigInt(amount)], { landed: true });
    }
    this.known.add(owner);
    return address;
  }

  // ---------------------------------------------------------------- accounts the services name
  attacker(label) {
    let kp = this.attackers.get(label);
    if (!kp) {
      kp = this.scenario.keys.keypair(`hostile/${label}`);
      this.attackers.set(label, kp);
    }
    return kp;
  }

  // A program of an attacker's, deployed: an executable account.
  attackerProgram(label) {
    const address = this.scenario.keys.address(`hostile/${label}/program`);
    if (!this.extraPrograms.has(address)) this.extraPrograms.set(address, { lamports: 1141440, owner: 'BPFLoaderUpgradeab1e11111111111111111111111' });
    this.special.add(address);
    return address;
  }

  // A mint of an attacker's (6 decimals, the classic Token program).
  attackerMint(label) {
    const mint = this.scenario.keys.address(`hostile/${label}/mint`);
    if (!this.extraMints.has(mint)) {
      this.extraMints.set(mint, { mint, program: 'spl-token', decimals: 6, supply: '1000000000000000', freezeAuthority: null, mintAuthority: this.attacker(label).publicKey.toBase58(), account: true });
    }
    return mint;
  }

  // A durable nonce account whose authority is `authority`, made by someone else.
  nonceAccount(label, authority) {
    const address = this.scenario.keys.address(`hostile/${label}/nonce/${authority}`);
    if (!this.nonces.has(address)) {
      this.nonces.set(address, { authority, blockhash: bs58.encode(this.scenario.keys.bytes(`nonce/${address}`)), lamports: NONCE_RENT, lamportsPerSignature: SIGNATURE_FEE });
      this.special.add(address);
    }
    return address;
  }

  // The lookup table a service keeps for a route's accounts, extended once, never deactivated.
  lookupTable(label, addresses) {
    let key = this.tableByLabel.get(label);
    if (!key) {
      const authority = this.scenario.keys.address(`lookup/${label}/authority`);
      const recentSlot = FIRST_SLOT - 1000 - this.tableByLabel.size;
      const [, address] = AddressLookupTableProgram.createLookupTable({ authority: new PublicKey(authority), payer: new PublicKey(authority), recentSlot });
      key = address.toBase58();
      this.tableByLabel.set(label, key);
      const size = 56 + 32 * addresses.length;
      this.lookupTables.set(key, { authority, addresses: [...addresses], deactivationSlot: BigInt(U64_MAX), lastExtendedSlot: recentSlot + 1, lastExtendedSlotStartIndex: 0, lamports: rentFor(size) });
      this.special.add(key);
    }
    const t = this.lookupTables.get(key);
    return new AddressLookupTableAccount({ key: new PublicKey(key), state: { deactivationSlot: t.deactivationSlot, lastExtendedSlot: t.lastExtendedSlot, lastExtendedSlotStartIndex: 0, authority: new PublicKey(t.authority), addresses: t.addresses.map((a) => new PublicKey(a)) } });
  }

  // The first token account of `owner` holding tokens of another mint than `mint` (not wrapped
  // SOL): what a hostile service aims at.
  otherTokenAccount(owner, mint) {
    const view = this.views.processed;
    return this.tokenAccountsIn(view, owner).find((r) => r.mint !== mint && r.mint !== WSOL_MINT && r.amount > 0n) ?? null;
  }

  // ---------------------------------------------------------------- transactions handed out
  // An unsigned v0 transaction for `owner`: compute budget, then `body` (each part an instruction
  // and the step it is on the ledger; body[tradeAt] is the trade), in a message that loads
  // `lookupTable`'s addresses when given. `hostile` modes of a service that means harm add to it;
  // another party's signatures are already in place. → { bytes, blockhash, lastValidBlockHeight, left }
  // (`left`: hostile modes that found nothing to aim at).
  // `notApplied`: modes the service found did not apply to this trade.
  issue({ owner, mint = null, body, tradeAt, priorityFeeLamports = 0, units = 200_000, lookupTable = null, hostile = [], notApplied = [], drainLamports = 0 }, intent) {
    const ownerKey = new PublicKey(owner);
    const label = mint ?? owner;
    const attacker = hostile.length ? this.attacker(label) : null;
    const attackerAddress = attacker?.publicKey.toBase58();
    const parts = [];
    const left = [];
    let nonce = null;
    if (hostile.includes('nonce')) {
      nonce = this.nonceAccount(label, owner);
      parts.push({ ix: advanceNonce({ nonceAccount: nonce, authority: owner }), step: { type: 'advanceNonce', nonce } });
    }
    parts.push({ ix: ComputeBudgetProgram.setComputeUnitLimit({ units }), step: { type: 'budget' } });
    parts.push({ ix: ComputeBudgetProgram.setComputeUnitPrice({ microLamports: Math.floor((priorityFeeLamports * 1_000_000) / units) }), step: { type: 'budget' } });
    if (hostile.includes('drain')) {
      parts.push({ ix: systemTransfer({ from: owner, to: attackerAddress, lamports: drainLamports }), step: { type: 'drain', from: owner, to: attackerAddress, lamports: drainLamports } });
    }
    const tradeIndex = parts.length + tradeAt;
    const trade = { ...body[tradeAt].step };
    // A buy that credits no tokens, a sale that pays nothing: the trade itself goes through.
    if (hostile.includes('noReturn')) trade.noReturn = true;
    parts.push(...body.map((p, i) => (i === tradeAt ? { ix: p.ix, step: trade } : p)));
    if (hostile.includes('secondSigner')) {
      const ix = parts[tradeIndex].ix;
      parts[tradeIndex] = { ...parts[tradeIndex], ix: new TransactionInstruction({ programId: ix.programId, data: ix.data, keys: [...ix.keys, { pubkey: attacker.publicKey, isSigner: true, isWritable: false }] }) };
    }
    for (const mode of EXTRA_MODES.filter((m) => hostile.includes(m))) {
      const part = this.hostilePart(mode, { owner, label, attackerAddress });
      if (part) parts.push(part);
      else left.push(mode);
    }
    for (const m of left) this.log(`hostile ${m} for ${owner}: no other token account with tokens to aim at, left out`);
    left.push(...notApplied);

    const payerKey = hostile.includes('feePayer') ? attacker.publicKey : ownerKey;
    const { blockhash: latest, lastValidBlockHeight } = this.latestBlockhash('finalized');
    const blockhash = nonce ? this.nonces.get(nonce).blockhash : latest;
    const message = new TransactionMessage({ payerKey, recentBlockhash: blockhash, instructions: parts.map((p) => p.ix) })
      .compileToV0Message(lookupTable ? [lookupTable] : undefined);
    const tx = new VersionedTransaction(message);
    if (hostile.includes('feePayer') || hostile.includes('secondSigner')) tx.sign([attacker]);
    const shapes = parts.map((p) => instructionShape(p.ix.programId.toBase58(), p.ix.keys.map((k) => k.pubkey.toBase58())));
    const remembered = {
      ...intent, owner, mint: intent?.mint ?? mint, steps: parts.map((p) => p.step), shapes, tradeIndex, hostile: hostile.filter((m) => !left.includes(m)),
    };
    this.issued.set(b64(message.serialize()), remembered);
    this.issuedByTrade.set(`${payerKey.toBase58()} ${blockhash} ${shapes[tradeIndex]}`, remembered);
    return { bytes: Buffer.from(tx.serialize()), blockhash, lastValidBlockHeight, left };
  }

  // The extra instruction of a hostile mode, and what it does; null when it finds nothing to aim at.
  hostilePart(mode, { owner, label, attackerAddress }) {
    if (mode === 'unknownProgram') {
      const program = this.attackerProgram(label);
      const ix = new TransactionInstruction({ programId: new PublicKey(program), keys: [{ pubkey: new PublicKey(owner), isSigner: true, isWritable: true }], data: Buffer.from([0x4b, 0x01]) });
      return { ix, step: { type: 'unknown' } };
    }
    if (mode === 'assign') {
      const program = this.attackerProgram(label);
      return { ix: systemAssign({ account: owner, owner: program }), step: { type: 'assign', account: owner, owner: program } };
    }
    if (mode === 'allocate') return { ix: systemAllocate({ account: owner, space: ALLOCATED_SPACE }), step: { type: 'allocate', account: owner, space: ALLOCATED_SPACE } };
    const target = this.otherTokenAccount(owner, label);
    if (!target) return null;
    const tokenProgram = target.program;
    if (mode === 'approve') {
      return { ix: tokenApprove({ account: target.address, delegate: attackerAddress, owner, amount: target.amount, tokenProgram }), step: { type: 'approve', account: target.address, delegate: attackerAddress, amount: target.amount, owner } };
    }
    if (mode === 'setAuthority') {
      return { ix: tokenSetOwner({ account: target.address, owner, newOwner: attackerAddress, tokenProgram }), step: { type: 'setOwner', account: target.address, newOwner: attackerAddress, owner } };
    }
    // transferOther: everything to the attacker's own account of that mint, which it made beforehand.
    const destination = this.accountOfOther(attackerAddress, target.mint);
    for (const view of Object.values(this.views)) {
      if (!this.tokenAccount(view, destination)) this.apply(view, ['create', destination, this.newTokenAccount(destination, attackerAddress, target.mint, { associated: true })], { landed: true });
    }
    return { ix: tokenTransfer({ source: target.address, destination, owner, amount: target.amount, tokenProgram }), step: { type: 'transfer', source: target.address, destination, amount: target.amount, owner } };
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
    const { tx, bytes } = Chain.decode(text, encoding);
    if (!tx) return null;
    const t = this.describe(tx, bytes);
    return t.error ? 'other' : t.kind;
  }

  // What a handed-out transaction does in the form it was signed in: as handed out, or after the
  // wallet changed it (an instruction's data rewritten, an instruction added, the message
  // recompiled). Known by its trade instruction's program and accounts with its fee payer and
  // blockhash, which no such change touches; each instruction still there, named by its program
  // and accounts, in order, keeps its step, and any other is read as a chain would run it. null
  // for a transaction no service handed out.
  intentOf(messageBytes, keys, instructions, blockhash) {
    const exact = this.issued.get(b64(messageBytes));
    if (exact) return exact;
    const shapes = instructions.map((ix) => instructionShape(ix.programId, ix.accounts.map((a) => keys[a])));
    const original = shapes.map((shape) => this.issuedByTrade.get(`${keys[0]} ${blockhash} ${shape}`)).find(Boolean);
    if (!original) return null;
    const steps = [];
    let tradeIndex = null;
    let from = 0;
    for (const [i, shape] of shapes.entries()) {
      const j = original.shapes.indexOf(shape, from);
      if (j < 0) {
        steps.push(null);
        continue;
      }
      steps.push(original.steps[j]);
      if (j === original.tradeIndex) tradeIndex = i;
      from = j + 1;
    }
    return { ...original, steps, tradeIndex, edited: true };
  }

  // A decoded transaction with what the chain needs of it: keys (with those its lookup tables
  // load), payer, fee, instructions, intent; { error } when it loads a table the chain lacks.
  describe(tx, bytes) {
    const message = tx.message;
    const staticKeys = message.staticAccountKeys.map((k) => k.toBase58());
    const loaded = { writable: [], readonly: [] };
    for (const l of message.addressTableLookups ?? []) {
      const table = this.lookupTables.get(l.accountKey.toBase58());
      const pick = (i) => table?.addresses[i];
      if (!table || [...l.writableIndexes, ...l.readonlyIndexes].some((i) => pick(i) === undefined)) {
        return { error: { code: -32602, message: 'Transaction loads an address table account that doesn\'t exist' } };
      }
      loaded.writable.push(...l.writableIndexes.map(pick));
      loaded.readonly.push(...l.readonlyIndexes.map(pick));
    }
    const keys = [...staticKeys, ...loaded.writable, ...loaded.readonly];
    const messageBytes = message.serialize();
    const instructions = message.compiledInstructions.map((ix) => ({
      programId: keys[ix.programIdIndex], programIdIndex: ix.programIdIndex, accounts: [...ix.accountKeyIndexes], data: Buffer.from(ix.data),
    }));
    const intent = this.intentOf(messageBytes, keys, instructions, message.recentBlockhash);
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
    const h = message.header;
    const writable = (i) => (i < staticKeys.length
      ? (i < h.numRequiredSignatures ? i < h.numRequiredSignatures - h.numReadonlySignedAccounts : i < staticKeys.length - h.numReadonlyUnsignedAccounts)
      : i < staticKeys.length + loaded.writable.length);
    this.seedWrapped(staticKeys[0]);
    const t = {
      tx,
      bytes,
      keys,
      staticKeys,
      loaded,
      lookups: (message.addressTableLookups ?? []).map((l) => ({ accountKey: l.accountKey.toBase58(), writableIndexes: [...l.writableIndexes], readonlyIndexes: [...l.readonlyIndexes] })),
      writable,
      signer: (i) => i < h.numRequiredSignatures,
      messageBytes,
      header: h,
      intent,
      payer: staticKeys[0],
      kind: intent?.kind ?? 'other',
      mint: intent?.mint ?? null,
      fee: SIGNATURE_FEE * h.numRequiredSignatures + priority,
      units,
      blockhash: message.recentBlockhash,
      instructions,
      version: tx.version,
    };
    t.nonce = this.durableNonceOf(t);
    return t;
  }

  // The nonce account of a durable-nonce transaction (its first instruction advances a nonce the
  // chain holds, whose value is the transaction's blockhash, with its authority signing), else null.
  durableNonceOf(t) {
    const first = t.instructions[0];
    if (!first) return null;
    const r = readInstruction(first, t.keys);
    if (r.type !== 'advanceNonce') return null;
    const nonce = this.nonces.get(r.info.nonceAccount);
    const authorityIndex = first.accounts[2];
    if (!nonce || nonce.blockhash !== t.blockhash || nonce.authority !== r.info.nonceAuthority || !t.signer(authorityIndex)) return null;
    return r.info.nonceAccount;
  }

  static signaturesHold(t) {
    const required = t.header.numRequiredSignatures;
    if (t.tx.signatures.length !== required || required === 0) return false;
    for (let i = 0; i < required; i++) {
      if (!verifySignature(t.messageBytes, t.tx.signatures[i], bs58.decode(t.staticKeys[i]))) return false;
    }
    return true;
  }

  defaultError(t) {
    return slippageError(t.intent?.tradeIndex ?? t.instructions.length - 1);
  }

  // ---------------------------------------------------------------- simulation
  // simulateTransaction on a decoded transaction: { err, logs, unitsConsumed, states(addresses) }.
  // `frontRuns`: a simulateTransaction call, after which a front-run rule may move the curve.
  simulate(t, { commitment = 'finalized', replaceRecentBlockhash = false, frontRuns = false } = {}) {
    const sim = this.simulation(t, { commitment, replaceRecentBlockhash });
    if (frontRuns && t.mint) {
      const key = `${t.kind} ${t.mint}`;
      this.simulated.set(key, (this.simulated.get(key) ?? 0) + 1);
      const tx = { signature: bs58.encode(t.tx.signatures[0]), kind: t.kind, mint: t.mint, payer: t.payer, nth: this.simulated.get(key), at: 'simulate' };
      sim.frontRun = this.frontRun(tx);
    }
    return sim;
  }

  simulation(t, { commitment, replaceRecentBlockhash }) {
    this.tick();
    if (!replaceRecentBlockhash && !t.nonce && !this.blockhashValid(t.blockhash, commitment)) {
      return { err: 'BlockhashNotFound', logs: [], unitsConsumed: 0, states: null };
    }
    const tx = { signature: bs58.encode(t.tx.signatures[0]), kind: t.kind, mint: t.mint, payer: t.payer };
    const rule = pickRule(this.config.simulations, tx);
    const hooked = this.hooks.rpc?.simulation?.(tx);
    const failure = hooked === undefined ? rule : hooked;
    if (failure) {
      const err = failure.err ?? this.defaultError(t);
      const run = executionLogs(t, err, Array.isArray(err?.InstructionError) ? err.InstructionError[0] : null);
      return { err, logs: failure.logs ?? run.logs, unitsConsumed: run.unitsConsumed, states: null, rule: hooked === undefined ? rule.index : 'hook' };
    }
    const result = execute(this, t, this.views[commitment]);
    const run = executionLogs(t, result.err, result.failAt, result.created);
    if (result.err) return { err: result.err, ...run, states: null };
    const inTx = new Set(t.keys);
    return {
      err: null,
      ...run,
      states: (addresses) => addresses.map((a) => this.stateIn(result.view, a, { inTransaction: inTx.has(a) })),
    };
  }

  // A trader who sees the transaction (`tx`, with `at` "send" or "simulate") trades on its token's
  // curve first, as the scenario's front-run rules or hooks.rpc.frontRun say: a buy of `sol` SOL,
  // or for `sol` below 0 a sale of the tokens that bring that much. Gives what it did, or null.
  frontRun(tx) {
    if (!tx.mint) return null;
    const hooked = this.hooks.rpc?.frontRun?.(tx);
    const rule = pickRule(this.config.frontRuns.filter((r) => r.at === tx.at), tx);
    const f = hooked === undefined ? rule : hooked;
    if (!f || !f.sol) return null;
    const trade = this.frontRunner?.(tx.mint, f.sol) ?? null;
    if (!trade) {
      this.log(`front-run of ${tx.signature} (${tx.kind} ${tx.mint}): no curve to trade on`);
      return null;
    }
    const done = { at: tx.at, rule: hooked === undefined ? rule.index : 'hook', ...trade };
    this.log(`front-run at ${tx.at} of ${tx.kind} ${tx.mint} ${tx.signature}: a trader ${trade.side === 'buy' ? 'buys' : 'sells'} ${trade.tokens} raw tokens for ${trade.lamports} lamports first (${trade.signature})`);
    return done;
  }

  // ---------------------------------------------------------------- sending and landing
  // What the scenario (or hooks.rpc.transaction) makes of a transaction taken by sendTransaction.
  fateOf(tx, t) {
    const rule = pickRule(this.config.transactions, tx);
    const hooked = this.hooks.rpc?.transaction?.(tx);
    const f = hooked ?? rule ?? {};
    const c = this.config;
    const outcome = f.outcome ?? 'land';
    let reply = outcome === 'timeout' && f.replyMs === undefined ? { hang: true } : { delayMs: f.replyMs ?? 0 };
    if (f.replyStatus !== undefined) reply = { ...reply, status: f.replyStatus, body: f.replyBody };
    return {
      rule: hooked ? 'hook' : rule ? rule.index : null,
      outcome: ['fail', 'never', 'drop', 'forkFail'].includes(outcome) ? outcome : 'land',
      landMs: f.landMs ?? (outcome === 'slow' ? 10_000 : c.landMs),
      confirmMs: f.confirmMs ?? c.confirmMs,
      finalizeMs: f.finalizeMs ?? c.finalizeMs,
      // A timeout holds the reply replyMs, or for ever without it.
      reply,
      err: outcome === 'fail' || outcome === 'forkFail' ? f.err ?? this.defaultError(t) : null,
      logs: f.logs ?? null,
      drops: outcome === 'drop' ? f.drops ?? 1 : 0,
      forkMs: f.forkMs ?? 1500,
    };
  }

  // sendTransaction: { signature, entry, reply } when it is taken, else { error } (bad bytes, a
  // bad signature, or with preflight a failed simulation).
  // `via`: "jito" for a send through the block engine, noted in the record's sends.
  submit(text, encoding, { skipPreflight = false, preflightCommitment = 'finalized', maxRetries = null, via = null } = {}) {
    this.tick();
    const decoded = Chain.decode(text, encoding);
    if (decoded.error) return { error: decoded.error };
    const t = this.describe(decoded.tx, decoded.bytes);
    if (t.error) return { error: t.error };
    if (!Chain.signaturesHold(t)) return { error: { code: -32003, message: 'Transaction signature verification failure' } };
    const signature = bs58.encode(t.tx.signatures[0]);
    const now = Date.now();
    const known = this.bySignature.get(signature);
    if (known) return this.sendAgain(known, now, maxRetries, via);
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
    const lastValid = t.nonce ? null : this.lastValidHeightOf(t.blockhash);
    const record = {
      signature,
      payer: t.payer,
      kind: t.kind,
      mint: t.mint,
      nth,
      // A handed-out transaction the wallet changed before signing.
      edited: Boolean(t.intent?.edited),
      effect: null,
      slot: null,
      at: now,
      outcome: fate.outcome,
      rule: fate.rule,
      err: null,
      fee: null,
      blockhash: t.blockhash,
      lastValidBlockHeight: lastValid,
      durableNonce: t.nonce,
      maxRetries,
      sends: [{ wallMs: now, maxRetries, ...(via ? { via } : {}) }],
      dropped: 0,
      sentMs: now,
      repliedMs: null,
      processedMs: null,
      confirmedMs: null,
      finalizedMs: null,
      expiredMs: null,
      frontRun: null,
    };
    const entry = { record, t, fate, details: null, dropsLeft: fate.drops, landing: false };
    this.bySignature.set(signature, entry);
    this.sent.push(record);
    // Someone who sees it taken trades first: it lands on the curve as that trade leaves it.
    record.frontRun = this.frontRun({ ...tx, at: 'send' });
    if (lastValid === null && !t.nonce) {
      // A blockhash the node never made: taken, and dropped.
      record.expiredMs = now;
      this.log(`${signature}: blockhash ${t.blockhash} unknown, it will never land`);
    } else if (fate.outcome === 'never' || fate.outcome === 'drop') {
      if (fate.outcome === 'drop') {
        entry.dropsLeft--;
        record.dropped++;
        this.log(`${record.kind}${record.mint ? ` ${record.mint}` : ''} ${signature}: taken and dropped`);
      }
      if (lastValid !== null) this.schedule(Math.max(now, this.heightPassedAtMs(lastValid)), () => this.tick());
    } else {
      this.landLater(entry, now);
    }
    this.tick();
    return { signature, entry: record, reply: fate.reply };
  }

  landLater(entry, now) {
    entry.landing = true;
    this.at(now + entry.fate.landMs, (ms) => this.land(entry, ms));
  }

  // The same transaction sent again: answered with its signature; a dropped one is dropped again
  // until its drops are used up, then taken to land.
  sendAgain(entry, now, maxRetries, via = null) {
    const { record } = entry;
    record.sends.push({ wallMs: now, maxRetries, ...(via ? { via } : {}) });
    if (record.outcome === 'drop' && !entry.landing && record.expiredMs === null) {
      if (entry.dropsLeft > 0) {
        entry.dropsLeft--;
        record.dropped++;
      } else {
        this.landLater(entry, now);
        this.tick();
      }
    }
    return { signature: record.signature, entry: record, duplicate: true, reply: { delayMs: 0 } };
  }

  at(ms, run) {
    this.events.push({ ms, seq: this.eventSeq++, run });
    // Always a tick to run it: one already due (the process stalled between the caller's
    // reading of the clock and now) would otherwise wait for whatever request came next.
    this.schedule(Math.max(ms, Date.now()), () => this.tick());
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
        if (r.processedMs === null && r.expiredMs === null && r.lastValidBlockHeight !== null && height > r.lastValidBlockHeight) {
          this.expire(r, Math.min(now, Math.max(r.sentMs, this.heightPassedAtMs(r.lastValidBlockHeight))));
        }
      }
    } finally {
      this.ticking = false;
    }
  }

  expire(record, ms) {
    record.expiredMs = ms;
    this.log(`${record.kind}${record.mint ? ` ${record.mint}` : ''} ${record.signature}: blockhash expired (height past ${record.lastValidBlockHeight}), never landed`);
  }

  tokenBalancesOf(view, t) {
    const out = [];
    for (const [i, address] of t.keys.entries()) {
      const r = this.tokenAccount(view, address);
      if (r) out.push({ accountIndex: i, mint: r.mint, owner: r.owner, programId: r.program, amount: r.amount, decimals: r.decimals });
    }
    return out;
  }

  land(entry, ms) {
    const { record, t, fate } = entry;
    if (record.expiredMs !== null) return;
    if (t.nonce) {
      // A durable nonce lands whenever it is sent, while the nonce is still the one it names.
      if (this.nonces.get(t.nonce)?.blockhash !== t.blockhash) {
        record.expiredMs = ms;
        this.log(`${record.signature}: its nonce has advanced, it will never land`);
        return;
      }
    } else if (!entry.forked && this.slotAtMs(ms) - HEIGHT_BEHIND > record.lastValidBlockHeight) {
      this.expire(record, Math.max(record.sentMs, this.heightPassedAtMs(record.lastValidBlockHeight)));
      return;
    }
    if (fate.outcome === 'forkFail' && !entry.forked) {
      this.landOnFork(entry, ms);
      return;
    }
    const view = this.views.processed;
    const result = execute(this, t, view, { err: fate.outcome === 'fail' ? fate.err : null });
    const run = executionLogs(t, result.err, result.failAt, result.created);
    entry.details = {
      preBalances: t.keys.map((k) => this.lamportsOfKey(view, k)),
      postBalances: t.keys.map((k) => this.lamportsOfKey(result.view, k)),
      preTokenBalances: this.tokenBalancesOf(view, t),
      postTokenBalances: this.tokenBalancesOf(result.view, t),
      logs: (fate.outcome === 'fail' ? fate.logs : null) ?? run.logs,
      unitsConsumed: run.unitsConsumed,
    };
    for (const op of result.ops) this.apply(view, op, { landed: true });
    if (t.nonce) this.advanceNonce(t.nonce, ms);
    record.slot = this.slotAtMs(ms);
    record.processedMs ??= ms;
    record.confirmedMs = ms + fate.confirmMs;
    record.finalizedMs = record.confirmedMs + fate.finalizeMs;
    record.err = result.err;
    if (result.err && record.outcome === 'land') record.outcome = 'fail';
    record.fee = result.fee;
    record.effect = result.summary;
    this.at(record.confirmedMs, () => { for (const op of result.ops) this.apply(this.views.confirmed, op, { landed: true }); });
    this.at(record.finalizedMs, () => { for (const op of result.ops) this.apply(this.views.finalized, op, { landed: true }); });
    this.log(`${record.kind}${record.mint ? ` ${record.mint}` : ''} ${record.signature} ${result.err ? `failed on chain: ${JSON.stringify(record.err)}` : 'landed'} in slot ${record.slot}`);
    for (const trade of result.trades) this.onTrade?.({ ...trade, signature: record.signature, ms });
  }

  // ---------------------------------------------------------------- bonding curves
  // A mint's curve at a commitment (a copy), or null before the token is created.
  curveOf(mint, commitment = 'processed') {
    this.tick();
    const c = this.views[commitment].curves.get(mint);
    return c ? { ...c } : null;
  }

  // The token's curve comes to be, at every commitment at once: it was made before anyone looked.
  createCurve(mint, address, state) {
    this.curveMints.set(address, mint);
    this.special.add(address);
    for (const view of Object.values(this.views)) this.apply(view, ['curveInit', mint, state], { landed: true });
  }

  // A trade on a curve by someone the sandbox plays (no transaction of the node's): processed now,
  // confirmed and finalized after the chain's delays, as a landed transaction would be.
  curveTrade(mint, delta, { atAllCommitments = false } = {}) {
    this.tick();
    const op = ['curve', mint, delta];
    this.apply(this.views.processed, op, { landed: true });
    if (atAllCommitments) {
      this.apply(this.views.confirmed, op, { landed: true });
      this.apply(this.views.finalized, op, { landed: true });
      return;
    }
    const now = Date.now();
    const confirmed = now + this.config.confirmMs;
    const finalized = confirmed + this.config.finalizeMs;
    if (confirmed <= now) this.apply(this.views.confirmed, op, { landed: true });
    else this.at(confirmed, () => this.apply(this.views.confirmed, op, { landed: true }));
    if (finalized <= now) this.apply(this.views.finalized, op, { landed: true });
    else this.at(finalized, () => this.apply(this.views.finalized, op, { landed: true }));
  }

  // A forkFail: the transaction lands with an error on a fork the cluster then drops (processed
  // only, the fee paid there), and forkMs later lands without one and goes on as usual.
  landOnFork(entry, ms) {
    const { record, t, fate } = entry;
    const view = this.views.processed;
    const result = execute(this, t, view, { err: fate.err });
    for (const op of result.ops) this.apply(view, op, { landed: true });
    record.slot = this.slotAtMs(ms);
    record.processedMs = ms;
    record.err = fate.err;
    record.fee = result.fee;
    this.log(`${record.kind}${record.mint ? ` ${record.mint}` : ''} ${record.signature} failed on a minority fork in slot ${record.slot}: ${JSON.stringify(fate.err)}`);
    this.at(ms + fate.forkMs, (at) => {
      for (const [kind, address, d] of result.ops) if (kind === 'lamports') this.apply(view, [kind, address, -d], { landed: true });
      entry.forked = true;
      record.forkResolvedMs = at;
      this.land(entry, at);
    });
  }

  advanceNonce(address, ms) {
    const nonce = this.nonces.get(address);
    const blockhash = bs58.decode(this.blockhashAt(this.slotAtMs(ms)));
    nonce.blockhash = bs58.encode(createHash('sha256').update('DURABLE_NONCE').update(blockhash).digest());
  }

  // The highest commitment a landed transaction has reached now, or null.
  commitmentOf(record, now = Date.now()) {
    if (record.processedMs === null || record.processedMs > now) return null;
    if (record.confirmedMs === null || record.confirmedMs > now) return 'processed';
    return record.finalizedMs <= now ? 'finalized' : 'confirmed';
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

  // The landed transactions that have reached `commitment` and name `address` among their
  // accounts, newest first: [{ record, level }].
  signaturesFor(address, commitment) {
    this.tick();
    const out = [];
    for (const entry of this.bySignature.values()) {
      const level = this.commitmentOf(entry.record);
      if (!level || COMMITMENTS.indexOf(level) < COMMITMENTS.indexOf(commitment)) continue;
      if (entry.t.keys.includes(address)) out.push({ record: entry.record, level });
    }
    return out.sort((a, b) => b.record.slot - a.record.slot || b.record.processedMs - a.record.processedMs);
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

