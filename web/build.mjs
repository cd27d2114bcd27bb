// Bundles and minifies the pages into a folder of files ready to embed:
//   node build.mjs OUT_DIR
// OUT_DIR gets the two page shells (view.html, create.html), robots.txt, and assets/ with
// content-hashed names, so that an asset can be cached for good. The markdown renderer is a chunk of its own, loaded only
// for markdown notes, and its markdown-it half a worker script of its own, whose hashed name the
// pages get as QUILLBOX_MARKDOWN_WORKER.
import * as esbuild from 'esbuild';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(here, 'dist'));
const assets = path.join(out, 'assets');

await rm(out, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

const common = {
  absWorkingDir: here,
  outdir: assets,
  bundle: true,
  minify: true,
  target: ['chrome111', 'firefox115', 'safari16'],
  entryNames: '[name]-[hash]',
  legalComments: 'none',
  metafile: true,
  logLevel: 'warning',
};

// A classic worker script: every browser the pages support runs those.
const worker = await esbuild.build({ ...common, entryPoints: { 'markdown-worker': 'src/markdown_worker.js' }, format: 'iife' });
const workerName = path.basename(Object.keys(worker.metafile.outputs)[0]);

const result = await esbuild.build({
  ...common,
  entryPoints: { view: 'src/view.js', create: 'src/create.js', style: 'src/style.css' },
  splitting: true,
  format: 'esm',
  chunkNames: '[name]-[hash]',
  define: { QUILLBOX_MARKDOWN_WORKER: JSON.stringify(workerName) },
});

// Entry name (view.js, create.js, style.css) to its hashed file name.
const hashed = {};
for (const [output, meta] of Object.entries(result.metafile.outputs)) {
  if (!meta.entryPoint) continue;
  const name = path.basename(meta.entryPoint).replace(/\.(js|css)$/, '');
  hashed[`${name}.${path.extname(output).slice(1)}`] = path.basename(output);
}

for (const page of ['view.html', 'create.html']) {
  const template = await readFile(path.join(here, 'pages', page), 'utf8');
  const html = template.replace(/%([\w.]+)%/g, (placeholder, name) => {
    if (!hashed[name]) throw new Error(`${page}: no built asset for ${placeholder}`);
    return hashed[name];
  });
  await writeFile(path.join(out, page), html);
}

// Share URLs must never be crawled: a crawler that found one would read the note and spend its views.
await writeFile(path.join(out, 'robots.txt'), 'User-agent: *\nDisallow: /\n');
