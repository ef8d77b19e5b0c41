// Node tests for the guard's own test: GUARD_PROBE_EXIT ends the process
// with status 0 in the middle of the file.
import { test } from 'node:test';
import assert from 'node:assert/strict';

test('first', () => assert.equal(1 + 1, 2));

test('second', async () => {
  await new Promise((done) => setTimeout(done, 10));
  if (process.env.GUARD_PROBE_EXIT) process.exit(0);
});

test('third', () => assert.equal(2 + 2, 4));
