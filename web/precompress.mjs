// Writes a brotli (".br") and a gzip (".gz") twin beside every text file of the
// built console that compression makes worth it; the server sends the twin the
// browser accepts. Run after the bundler, over its output folder.
//
// usage: node precompress.mjs <out dir>
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const kTextKinds = /\.(js|mjs|css|html|svg|json|txt|map)$/;
// Below this the headers outweigh what is saved.
const kMinBytes = 1024;

function* files(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* files(path);
    else if (entry.isFile()) yield path;
  }
}

const out = process.argv[2];
if (!out) throw new Error('usage: node precompress.mjs <out dir>');
for (const path of [...files(out)]) {
  if (!kTextKinds.test(path) || statSync(path).size < kMinBytes) continue;
  const bytes = readFileSync(path);
  const twins = [
    ['.br', brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } })],
    ['.gz', gzipSync(bytes, { level: 9 })],
  ];
  for (const [suffix, packed] of twins) {
    // A twin that saves less than a tenth is not worth a second copy.
    if (packed.length < bytes.length * 0.9) writeFileSync(path + suffix, packed);
  }
}
