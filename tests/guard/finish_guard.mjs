// Loaded ahead of a node test file (node --import): once every test of the
// file has finished, removes the premature-exit file the test wrapper made,
// so a file that ends its process early (process.exit in a test, a test
// still pending) leaves it and fails.
import { after } from 'node:test';
import { rmSync } from 'node:fs';

const unfinished = process.env.TEST_PREMATURE_EXIT_FILE;
if (unfinished) after(() => rmSync(unfinished, { force: true }));
