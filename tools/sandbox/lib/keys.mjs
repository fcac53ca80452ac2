// Keys, addresses and signatures: deterministic from a seed when the scenario gives one.
import { createHash, createPublicKey, randomBytes, verify } from 'node:crypto';
import { Keypair, PublicKey } from '@solana/web3.js';
import bs58 from 'bs58';

export { bs58 };

// Makes keys and random-looking bytes. With a seed every value depends only on the seed and
// the label it is asked for, so editing one token of a scenario leaves the others' mints alone.
export class KeyMaker {
  constructor(seed) {
    this.seed = seed === undefined || seed === null ? null : String(seed);
  }

  bytes(label, length = 32) {
    if (this.seed === null) return randomBytes(length);
    const out = [];
    for (let i = 0; out.length * 64 < length; i++) {
      out.push(createHash('sha512').update(`${this.seed}\u0000${label}\u0000${i}`).digest());
    }
    return Buffer.concat(out).subarray(0, length);
  }

  keypair(label) {
    return Keypair.fromSeed(Uint8Array.from(this.bytes(label, 32)));
  }

  address(label) {
    return this.keypair(label).publicKey.toBase58();
  }

  signature(label) {
    return bs58.encode(this.bytes(label, 64));
  }
}

// Addresses of the sandbox's own that are the same in every scenario: the trade service's fee
// account, the pump program's authorities.
export const SANDBOX_KEYS = new KeyMaker('korvane sandbox');

// A base58 text that decodes to 32 bytes, as PublicKey reads it; null otherwise.
export function parseAddress(text) {
  if (typeof text !== 'string' || text.length < 32 || text.length > 44) return null;
  try {
    const bytes = bs58.decode(text);
    return bytes.length === 32 ? new PublicKey(bytes) : null;
  } catch {
    return null;
  }
}

const SPKI_ED25519 = Buffer.from('302a300506032b6570032100', 'hex');

// ed25519 check of one signature by a 32-byte public key.
export function verifySignature(message, signature, publicKeyBytes) {
  const key = createPublicKey({ key: Buffer.concat([SPKI_ED25519, Buffer.from(publicKeyBytes)]), format: 'der', type: 'spki' });
  try {
    return verify(null, Buffer.from(message), key, Buffer.from(signature));
  } catch {
    return false;
  }
}
