// Independent ticket minting for tests (Node's crypto): reads
// {"alg": "HS256"|"HS384"|"HS512"|"EdDSA", "secret": "...", "seed_hex": "...", "header": {...}, "claims": {...}}
// on standard input and prints the compact token; for EdDSA also the raw public key in hex on a second line.
const crypto = require('crypto');
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const b64u = (buf) => Buffer.from(buf).toString('base64url');
const header = Object.assign({alg: input.alg, typ: 'JWT'}, input.header || {});
const signingInput = b64u(JSON.stringify(header)) + '.' + b64u(JSON.stringify(input.claims));
if (input.alg === 'EdDSA') {
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(input.seed_hex, 'hex')]);
  const priv = crypto.createPrivateKey({key: der, format: 'der', type: 'pkcs8'});
  const sig = crypto.sign(null, Buffer.from(signingInput), priv);
  const spki = crypto.createPublicKey(priv).export({format: 'der', type: 'spki'});
  process.stdout.write(signingInput + '.' + b64u(sig) + '\n' + spki.subarray(spki.length - 32).toString('hex') + '\n');
} else {
  const hash = {HS256: 'sha256', HS384: 'sha384', HS512: 'sha512'}[input.alg];
  const mac = crypto.createHmac(hash, Buffer.from(input.secret, 'utf8')).update(signingInput).digest();
  process.stdout.write(signingInput + '.' + b64u(mac) + '\n');
}
