// Builds the console into dist/, the folder the service serves as gui_path. The VERSION file beside index.html
// is what the service reports as the console's version.
import { defineConfig } from 'vite';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));

function consoleVersion() {
  try {
    const commit = execFileSync('git', ['rev-parse', '--short', 'HEAD'], { stdio: ['ignore', 'pipe', 'ignore'] })
      .toString()
      .trim();
    return commit ? `${pkg.version}+${commit}` : pkg.version;
  } catch {
    return pkg.version;
  }
}

export default defineConfig({
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: true,
  },
  plugins: [
    {
      name: 'console-version',
      generateBundle() {
        this.emitFile({ type: 'asset', fileName: 'VERSION', source: consoleVersion() + '\n' });
      },
    },
  ],
});
